#include "server/loop.hpp"

#include <utility>

#include "protocol/datagram.hpp"

namespace circle::server {

// A re-registration notice, the longest reply, is at most the receive limit.
static_assert(protocol::kReceiveLimit <= net::kDatagramSlot, "every reply fits a send slot");

Result<int> SocketPort::receive(net::DatagramBatch& batch) {
  return socket_.receive_batch(batch, stop_);
}

void SocketPort::send(net::ReplyBatch& replies) {
  // Each failure is in the outcome of its datagram, which the loop reports.
  (void)socket_.send_batch(replies);
}

IgnoredSignals::IgnoredSignals(Clock::time_point (*clock)()) : clock_(clock) {
  signals_.reserve(8);  // more than the server ignores, so taking one never allocates
}

std::optional<std::uint64_t> IgnoredSignals::take(int signal) {
  const Clock::time_point now = clock_ != nullptr ? clock_() : Clock::now();
  const std::lock_guard lock(lock_);
  for (Signal& noted : signals_) {
    if (noted.number != signal) {
      continue;
    }
    if (now - noted.told_at < kInterval) {
      ++noted.untold;
      return std::nullopt;
    }
    noted.told_at = now;
    return std::exchange(noted.untold, 0);
  }
  signals_.push_back({signal, now, 0});
  return 0;
}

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
    counters_.count(outcome);
    if (outcome.reply) {
      // Every reply fits a slot, and a batch holds no more replies than datagrams.
      (void)replies_.add(outcome.reply.payload, batch_.sender(i));
      outcome.reply.payload = {};
    }
  }
  finish_batch();
}

void Loop::finish_batch() {
  if (!replies_.empty()) {
    port_.send(replies_);
  }
  std::size_t sent = 0;
  const Status no_send;
  for (std::size_t i = 0; i < outcomes_.size(); ++i) {
    const Outcome& outcome = outcomes_[i];
    if (!outcome.reply) {
      report(log_, outcome, no_send, batch_.sender(i));
      continue;
    }
    const Status& result = replies_.outcome(sent++);
    counters_.count_send(result.ok(), outcome.reply.kind == Reply::Kind::notice);
    report(log_, outcome, result, batch_.sender(i));
  }
}

}  // namespace circle::server
