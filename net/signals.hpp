// The signals that ask a server to stop, SIGTERM and SIGINT: a handler records the first one
// and shuts the receiving side of the server's socket (shutdown(2) is safe in a handler),
// which wakes a receive that waits on it and makes the next one return at once, after the
// datagrams already queued. So a stop costs nothing while none comes (the receive is the same
// one blocking call), cannot slip in between a test of the flag and the wait, and leaves the
// batch in hand to be finished: Socket::receive_batch with StopSignals (net/net.hpp) returns
// the signal with the datagrams received before it.
#pragma once

#include <string>

#include "result/result.hpp"

namespace circle::net {

class Socket;

class StopSignals {
 public:
  // Catches SIGTERM and SIGINT from now on for `socket`, which must outlive the result and
  // be the only socket the process receives from until then. One at a time per process.
  [[nodiscard]] static Result<StopSignals> open(const Socket& socket);

  StopSignals(StopSignals&& other) noexcept;
  StopSignals& operator=(StopSignals&&) = delete;
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  // Gives SIGTERM and SIGINT back to the actions they had before.
  ~StopSignals();

  // The first stop signal that came, 0 while none has.
  [[nodiscard]] int received() const noexcept;

  // "SIGTERM" or "SIGINT"; "signal N" for any other number.
  [[nodiscard]] static std::string name(int signal);

 private:
  StopSignals() = default;

  bool owner_ = true;  // false once moved from
};

}  // namespace circle::net
