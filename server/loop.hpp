// The server's receive loop, in batches: one receive takes the datagrams that are waiting, the
// handler takes each in arrival order and returns its outcome, and then, at one point per
// batch, the replies leave in one send and every outcome is logged in arrival order. (With a
// state file, registrations are answered by the registrar once committed:
// server/registrar.hpp.) Each worker of the server runs a loop of its own on its own socket.
// Nothing a peer or the log can see differs from taking one datagram at a time: the same replies to
// the same senders in the same order, and the same log entries in the same order. The socket is
// behind Port, so the loop runs in tests without one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "eventlog/eventlog.hpp"
#include "net/batch.hpp"
#include "net/net.hpp"
#include "net/signals.hpp"
#include "result/result.hpp"
#include "server/handler.hpp"
#include "server/metrics.hpp"

namespace circle::server {

// The socket as the loop sees it.
class Port {
 public:
  Port() = default;
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;
  virtual ~Port() = default;

  // Waits for datagrams and places those waiting in `batch`; returns 0, or the number of a
  // signal that has come (a stop signal, or one to ignore: net::StopSignals::stops()), with
  // the datagrams that came before it (perhaps none), which are still to be handled.
  [[nodiscard]] virtual Result<int> receive(net::DatagramBatch& batch) = 0;
  // Sends every datagram of `replies` to its destination, in order, recording each outcome in
  // `replies`.
  virtual void send(net::ReplyBatch& replies) = 0;

 protected:
  Port(Port&&) = default;
  Port& operator=(Port&&) = default;
};

// The server's bound socket, with the stop signals watched beside it.
class SocketPort final : public Port {
 public:
  // Both must outlive the port.
  SocketPort(const net::BoundSocket& socket, const net::StopSignals& stop) noexcept
      : socket_(socket), stop_(stop) {}

  [[nodiscard]] Result<int> receive(net::DatagramBatch& batch) override;
  void send(net::ReplyBatch& replies) override;

 private:
  const net::BoundSocket& socket_;
  const net::StopSignals& stop_;
};

// How often the loops tell of a signal they ignore: a burst of signals must not flood the log,
// so each signal is told at most once a minute, by whichever worker takes it, with the number
// of times it was taken meanwhile and not told. One for the process, shared by every loop.
class IgnoredSignals {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes kInterval{1};

  // `clock` gives the time (none: the steady clock).
  explicit IgnoredSignals(Clock::time_point (*clock)() = nullptr);

  // Notes that `signal` was taken now. When it is to be told, returns how many times it was
  // taken since it was last told, and not told; otherwise nothing, and it is counted.
  [[nodiscard]] std::optional<std::uint64_t> take(int signal);

 private:
  struct Signal {
    int number = 0;
    Clock::time_point told_at;
    std::uint64_t untold = 0;
  };

  Clock::time_point (*clock_)();
  std::mutex lock_;
  std::vector<Signal> signals_;  // the few the server ignores, as they first come
};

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
  [[nodiscard]] const LoopCounters& counters() const noexcept { return counters_; }

 private:
  // Handles every datagram of the batch, then sends and reports.
  void handle_batch();
  // Sends the replies of the batch and logs every outcome.
  void finish_batch();

  Handler& handler_;
  Port& port_;
  eventlog::Logger& log_;
  IgnoredSignals& ignored_;
  net::DatagramBatch batch_;
  net::ReplyBatch replies_;
  // The outcome of each datagram of the batch, by its place; a reply's payload is in
  // replies_ by now.
  std::vector<Outcome> outcomes_;
  LoopCounters counters_;  // written by the loop's thread alone
};

}  // namespace circle::server
