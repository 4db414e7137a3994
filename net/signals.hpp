// The signals that ask a server to stop, SIGTERM and SIGINT: they are blocked, and a thread of
// their own waits for them (sigwaitinfo); it records the first one and shuts the receiving
// side of the server's socket, which wakes a receive that waits on it and makes the next one
// return at once, after the datagrams already queued. So a stop costs the receive nothing
// while none comes (it stays the one blocking call), cannot slip in between a test of the
// flag and the wait, and leaves the batch in hand to be finished: BoundSocket::receive_batch with
// StopSignals (net/net.hpp) returns the signal with the datagrams received before it. No
// handler runs in the middle of the server's work.
//
// The same thread takes the signals that would otherwise end the server though they ask for
// no stop: SIGHUP (by convention a request to reload, and a death by it counts as a clean exit
// to a service manager, which would not start the server again), SIGUSR1, SIGUSR2 and
// SIGALRM. It notes such a signal and wakes the receive with an empty datagram that the
// (first) socket sends to itself, which the receive drops; the receive then returns the signal
// so that the server's loop can say it ignores it, and the loop serves on. In a group of
// sockets on one address the wake-up reaches one of them; the note is taken once, by whichever
// receive of the group returns first, so a signal is told once however many workers serve.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "result/result.hpp"

namespace circle::net {

class Address;
class BoundSocket;

class StopSignals {
 public:
  // Blocks SIGTERM and SIGINT, and the signals it ignores, in the calling thread, and so in
  // the threads it starts later, and starts the thread that waits for them on behalf of
  // `socket`, which must outlive the result. Call it before any other thread starts: one that
  // does not block them would take them and end the process. One at a time per process.
  [[nodiscard]] static Result<StopSignals> open(const BoundSocket& socket);
  // The same for a server of several sockets on one address (at least one): a stop shuts the
  // receiving side of each, and the wake-ups leave from the first.
  [[nodiscard]] static Result<StopSignals> open(std::span<const BoundSocket> sockets);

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
  // A signal that asks for no stop and has come since it was last taken, taken now (the
  // lowest number first, each told once however often it came); 0 when there is none.
  [[nodiscard]] int take_ignored() const noexcept;
  // True when `address` is where the wake-ups come from: an empty datagram from there is
  // no client's.
  [[nodiscard]] bool is_wakeup(const Address& address) const noexcept;

  // True for SIGTERM and SIGINT, which stop the server; the others that a receive returns
  // are to be ignored.
  [[nodiscard]] static bool stops(int signal) noexcept;

  // "SIGTERM", "SIGINT", "SIGHUP", "SIGUSR1", "SIGUSR2" or "SIGALRM"; "signal N" for any
  // other number.
  [[nodiscard]] static std::string name(int signal);

 private:
  struct Watch;
  explicit StopSignals(std::unique_ptr<Watch> watch) noexcept;

  std::unique_ptr<Watch> watch_;
};

}  // namespace circle::net
