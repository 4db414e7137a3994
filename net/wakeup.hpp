// A wake-up for a thread blocked in a receive: another thread signals it, and the receive
// (ConnectedSocket::receive_or_wake, net/net.hpp) returns at once without a datagram. The client's
// re-send timer uses it to end a wait that can no longer be answered.
#pragma once

#include "result/result.hpp"

namespace circle::net {

// One wake-up signal, held by the system as an event counter (eventfd): signalled any number
// of times, it wakes one receive_or_wake, which takes it back. Closes itself when destroyed.
class Wakeup {
 public:
  // A wake-up that has not been signalled.
  [[nodiscard]] static Result<Wakeup> create();

  Wakeup(Wakeup&& other) noexcept;
  Wakeup& operator=(Wakeup&& other) noexcept;
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  ~Wakeup();

  // Makes the receive_or_wake under way, or else the next one, return without a datagram.
  // Any thread may call it.
  [[nodiscard]] Status signal() const;

 private:
  friend class ConnectedSocket;
  explicit Wakeup(int fd) noexcept : fd_(fd) {}

  int fd_ = -1;
};

}  // namespace circle::net
