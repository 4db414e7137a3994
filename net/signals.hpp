// The signals that ask a server to stop, SIGTERM and SIGINT: they are blocked, and a thread of
// their own waits for them (sigwaitinfo); it records the first one and shuts the receiving
// side of the server's socket, which wakes a receive that waits on it and makes the next one
// return at once, after the datagrams already queued. So a stop costs the receive nothing
// while none comes (it stays the one blocking call), cannot slip in between a test of the
// flag and the wait, and leaves the batch in hand to be finished: Socket::receive_batch with
// StopSignals (net/net.hpp) returns the signal with the datagrams received before it. No
// handler runs in the middle of the server's work.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "result/result.hpp"

namespace circle::net {

class Socket;

class StopSignals {
 public:
  // Blocks SIGTERM and SIGINT in the calling thread, and so in the threads it starts later,
  // and starts the thread that waits for them on behalf of `socket`, which must outlive the
  // result. Call it before any other thread starts: one that does not block them would take
  // them and end the process. One at a time per process.
  [[nodiscard]] static Result<StopSignals> open(const Socket& socket);
  // The same for a server of several sockets: a stop shuts the receiving side of each.
  [[nodiscard]] static Result<StopSignals> open(std::span<const Socket> sockets);

  StopSignals(StopSignals&& other) noexcept;
  StopSignals& operator=(StopSignals&&) = delete;
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  // Ends the waiting thread. The signals stay blocked: one that came now would otherwise end
  // the process in the middle of its orderly end.
  ~StopSignals();

  // Stops the server as if `signal` had come: a server that cannot go on (a worker that
  // could not start) ends in the same order as on a signal.
  void stop(int signal) const noexcept;

  // The first stop signal that came, 0 while none has.
  [[nodiscard]] int received() const noexcept;

  // "SIGTERM" or "SIGINT"; "signal N" for any other number.
  [[nodiscard]] static std::string name(int signal);

 private:
  struct Watch;
  explicit StopSignals(std::unique_ptr<Watch> watch) noexcept;

  std::unique_ptr<Watch> watch_;
};

}  // namespace circle::net
