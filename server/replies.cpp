/*
 * Logs and counts a round's outcomes after its one send, pairing each reply with its own send
 * result by a second index that runs beside the outcomes' index.
 */
#include "server/replies.hpp"

#include <cstddef>

namespace circle::server {

void send_and_report(Port& port, net::ReplyBatch& replies, std::span<const Outcome> outcomes,
                     std::span<const net::Address> senders, eventlog::Logger& log,
                     ReplyCounters& counters) {
  if (!replies.empty()) {
    port.send(replies);
  }
  std::size_t sent = 0;
  const Status no_send;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const Outcome& outcome = outcomes[i];
    if (!outcome.reply) {
      report(log, outcome, no_send, senders[i]);
      continue;
    }
    // Moves on only for outcomes with a reply: of reply, none, reply, the third takes send result
    // 1.
    const Status& result = replies.outcome(sent++);
    counters.count_send(result.ok(), outcome.reply.kind == Reply::Kind::notice);
    report(log, outcome, result, senders[i]);
  }
}

}  // namespace circle::server
