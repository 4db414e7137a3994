// The server's receive loop, in batches: one receive takes the datagrams that are waiting, the
// handler takes each in arrival order and returns its outcome, and then, at one point per
// batch, the replies leave in one send and every outcome is logged in arrival order
// (server/replies.hpp). (With a state file, registrations are answered by the registrar once
// committed: server/registrar.hpp.) Each worker of the server runs a loop of its own on its
// own socket and thread. Nothing a peer or the log can see differs from taking one datagram at
// a time: the same replies to the same senders in the same order, and the same log entries in
// the same order. The socket is behind a Port (server/port.hpp), so the loop runs in tests
// without one.
#pragma once

#include <cstddef>
#include <vector>

#include "eventlog/eventlog.hpp"
#include "net/batch.hpp"
#include "server/handler.hpp"
#include "server/ignored_signals.hpp"
#include "server/metrics.hpp"
#include "server/outcome.hpp"
#include "server/port.hpp"

namespace circle::server {

class Loop {
 public:
  // Receives batches of up to `batch_size` datagrams from `port` for `handler`, logging to
  // `log` and telling the signals it ignores as `ignored` lets it; all must outlive the loop.
  Loop(Handler& handler, Port& port, eventlog::Logger& log, IgnoredSignals& ignored,
       std::size_t batch_size = net::kBatchSize);
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  ~Loop() = default;

  // Serves until a stop signal comes, then returns its number once the datagrams received
  // with it and before it are handled and their replies sent. A
  // failed receive is logged ("receiving message from client") and the next one follows; so
  // is another signal that the port returns, as Info "ignoring signal" with "signal" and
  // "suppressed" (how many of it were not told since), as often as `ignored` lets it.
  int run();

  // What the loop has counted so far; other threads may read it while the loop runs.
  [[nodiscard]] const WorkerCounters& counters() const noexcept { return counters_; }

 private:
  // Handles every datagram of the batch, then sends and reports.
  void handle_batch();

  Handler& handler_;
  Port& port_;
  eventlog::Logger& log_;
  IgnoredSignals& ignored_;
  net::DatagramBatch batch_;
  net::ReplyBatch replies_;
  // The outcome of each datagram of the batch, by its place; a reply's payload is in
  // replies_ by now.
  std::vector<Outcome> outcomes_;
  WorkerCounters counters_;  // written by the loop's thread alone
};

}  // namespace circle::server
