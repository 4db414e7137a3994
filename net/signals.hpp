// The signals that ask a server to stop, SIGTERM and SIGINT, taken as data rather than by a
// handler: blocked in the process's threads and read through a descriptor (signalfd) that the
// server's receive waits on beside its socket (Socket::receive_batch with StopSignals,
// net/net.hpp). So a stop request always falls between two batches, never inside one, and
// still wakes a receive that is waiting for the next datagram.
#pragma once

#include <string_view>

#include "result/result.hpp"

namespace circle::net {

class StopSignals {
 public:
  // Blocks SIGTERM and SIGINT in the calling thread, and so in the threads it starts later,
  // and opens the descriptor that reads them. Call it before any other thread starts: a
  // thread that does not block them would take them and end the process.
  [[nodiscard]] static Result<StopSignals> open();

  StopSignals(StopSignals&& other) noexcept;
  StopSignals& operator=(StopSignals&& other) noexcept;
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  // Closes the descriptor. The signals stay blocked: one that came would otherwise end the
  // process at once, in the middle of its orderly end.
  ~StopSignals();

  // Takes the stop signal that has come, without waiting: its number, or 0 when none has.
  [[nodiscard]] Result<int> take() const;

  // "SIGTERM" or "SIGINT"; "signal N" for any other number.
  [[nodiscard]] static std::string name(int signal);

 private:
  friend class Socket;
  explicit StopSignals(int fd) noexcept : fd_(fd) {}

  int fd_ = -1;
};

}  // namespace circle::net
