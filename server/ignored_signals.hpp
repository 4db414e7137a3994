// How often the workers tell of a signal they ignore: a burst of signals must not flood the
// log, so each signal is told at most once a minute, by whichever worker takes it, with the
// number of times it was taken meanwhile and not told. One for the process, shared by every
// worker's loop (server/loop.hpp) under its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace circle::server {

class IgnoredSignals {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes kInterval{1};

  // `clock` gives the time (none: the steady clock).
  explicit IgnoredSignals(Clock::time_point (*clock)() = nullptr);

  // Notes that `signal` was taken now, from any thread. When it is to be told, returns how
  // many times it was taken since it was last told, and not told; otherwise nothing, and it
  // is counted.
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

}  // namespace circle::server
