// The coarse clock that dates each client's last activity, so that the server can forget the
// clients that have left. A worker dates an accepted request with one relaxed load of this
// clock and one relaxed store into the client's record; the clock itself is moved on by the
// thread that sweeps the clients (the registrar's, or the sweeper's: server/sweeper.hpp), a
// tick at a time, so that the request path never reads a system clock.
//
// A stamp is a count of ticks of 100 ms. The clock starts at kStart rather than at 0, so that
// the last activity that a state file keeps from before the start is still a stamp (a number
// of ticks before kStart), and 0 is never the stamp of a live client: the client table marks a
// forgotten record with it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace circle::server {

class ActivityClock {
 public:
  using Steady = std::chrono::steady_clock;
  using Ticks = std::uint32_t;

  static constexpr std::chrono::milliseconds kTick{100};
  static constexpr Ticks kStart = Ticks{1} << 31U;
  // The stamp of no activity: a forgotten client, or a number that no client holds.
  static constexpr Ticks kNever = 0;

  // Starts at kStart now; `steady` gives the time (none: the steady clock). The wall clock's
  // time now is what kStart means in a state file.
  explicit ActivityClock(Steady::time_point (*steady)() = nullptr);

  // The stamp of now, as the last advance() left it.
  [[nodiscard]] Ticks now() const noexcept { return now_.load(std::memory_order_relaxed); }
  // Moves the clock on to the time that its source gives now, and returns it.
  Ticks advance() noexcept;

  // The ticks that `duration` spans, rounded up, at most kStart - 1.
  [[nodiscard]] static Ticks ticks_of(std::chrono::milliseconds duration) noexcept;

  // The wall-clock time of `stamp`, in seconds since the epoch, as a state file keeps it.
  [[nodiscard]] std::int64_t wall_seconds(Ticks stamp) const noexcept;
  // The stamp of the wall-clock time `seconds` since the epoch: at most now(), at least 1.
  [[nodiscard]] Ticks stamp_of(std::int64_t seconds) const noexcept;

 private:
  Steady::time_point (*steady_)();
  Steady::time_point steady_start_;
  std::chrono::system_clock::time_point wall_start_;
  // On a line of its own: every worker reads it, and it changes once a tick.
  alignas(64) std::atomic<Ticks> now_{kStart};
};

}  // namespace circle::server
