#include "server/loop.hpp"

#include <cstdint>
#include <optional>

#include "net/signals.hpp"
#include "protocol/datagram.hpp"
#include "server/replies.hpp"

namespace circle::server {

// A re-registration notice, the longest reply, is at most the receive limit.
static_assert(protocol::kReceiveLimit <= net::kDatagramSlot, "every reply fits a send slot");

Loop::Loop(Handler& handler, Port& port, eventlog::Logger& log, IgnoredSignals& ignored,
           std::size_t batch_size)
    : handler_(handler),
      port_(port),
      log_(log),
      ignored_(ignored),
      batch_(batch_size),
      replies_(batch_size) {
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
      // such a signal to one worker only, so it is told once, and a burst of them at most once
      // a minute.
      if (const std::optional<std::uint64_t> untold = ignored_.take(*received)) {
        log_.info("ignoring signal", "signal", net::StopSignals::name(*received), "suppressed",
                  *untold);
      }
      continue;
    }
    return *received;
  }
}

void Loop::handle_batch() {
  outcomes_.clear();
  replies_.clear();
  for (std::size_t i = 0; i < batch_.size(); ++i) {
    // What is left of a datagram cut to its slot may read as a whole request, but is not one.
    Outcome& outcome = outcomes_.emplace_back(
        batch_.cut(i) ? cut_datagram(batch_.length(i))
                      : handler_.handle(batch_.payload(i), batch_.sender(i)));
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
