#include "server/loop.hpp"

#include "net/signals.hpp"
#include "protocol/datagram.hpp"
#include "server/replies.hpp"

namespace circle::server {

// A re-registration notice, the longest reply, is at most the receive limit.
static_assert(protocol::kReceiveLimit <= net::kDatagramSlot, "every reply fits a send slot");

Loop::Loop(Handler& handler, Port& port, eventlog::Logger& log, std::size_t batch_size)
    : handler_(handler), port_(port), log_(log), batch_(batch_size), replies_(batch_size) {
  outcomes_.reserve(batch_size);
}

int Loop::run() {
  for (;;) {
    const auto received = port_.receive(batch_);
    if (!received) {
      // A receive error that persists must not flood the log.
      log_.error(eventlog::rate_limited, "receiving message from client", "error",
                 received.error());
      continue;
    }
    handle_batch();
    if (*received == 0) {
      continue;
    }
    if (!net::StopSignals::stops(*received)) {
      // Nothing to reload or to do: the server has no settings it reads again. The port hands
      // such a signal to one worker only, so it is told once.
      log_.info("ignoring signal", "signal", net::StopSignals::name(*received));
      continue;
    }
    return *received;
  }
}

void Loop::handle_batch() {
  outcomes_.clear();
  replies_.clear();
  for (std::size_t i = 0; i < batch_.size(); ++i) {
    Outcome& outcome = outcomes_.emplace_back(handler_.handle(batch_.payload(i), batch_.sender(i)));
    counters_.count_handled(outcome);
    if (outcome.reply) {
      // Every reply fits a slot, and a batch holds no more replies than datagrams.
      (void)replies_.add(outcome.reply.payload, batch_.sender(i));
      outcome.reply.payload = {};
    }
  }
  send_and_report(port_, replies_, outcomes_, batch_.senders(), log_, counters_);
}

}  // namespace circle::server
