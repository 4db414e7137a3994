/*
 * Turns a steady time source into coarse stamps, and converts stamps to and from wall-clock
 * seconds. advance() publishes the stamp that now() returns and that caps stamp_of(). Both
 * conversions count from the wall time taken at construction, so later system clock changes do not
 * shift them.
 */
#include "server/activity_clock.hpp"

#include <algorithm>

namespace circle::server {

ActivityClock::ActivityClock(Steady::time_point (*steady)())
    : steady_(steady != nullptr ? steady : Steady::now),
      steady_start_(steady_()),
      wall_start_(std::chrono::system_clock::now()) {}

ActivityClock::Ticks ActivityClock::advance() noexcept {
  const auto elapsed = std::max(Steady::duration::zero(), steady_() - steady_start_);
  const auto ticks = static_cast<std::uint64_t>(elapsed / kTick);
  // A server that runs for longer than the ticks after kStart can count stays at the last.
  const Ticks now = static_cast<Ticks>(std::min<std::uint64_t>(kStart + ticks, ~Ticks{0}));
  now_.store(now, std::memory_order_relaxed);
  return now;
}

ActivityClock::Ticks ActivityClock::ticks_of(std::chrono::milliseconds duration) noexcept {
  // Rounds up: 250 ms gives (250 + 99) / 100 = 3 ticks.
  const std::int64_t ticks = (duration.count() + kTick.count() - 1) / kTick.count();
  return static_cast<Ticks>(std::clamp<std::int64_t>(ticks, 0, kStart - 1));
}

std::int64_t ActivityClock::wall_seconds(Ticks stamp) const noexcept {
  // The subtraction is signed and 64 bits wide, so a stamp below kStart gives a time before the
  // start.
  const auto since_start = kTick * (static_cast<std::int64_t>(stamp) - kStart);
  return std::chrono::duration_cast<std::chrono::seconds>(
             (wall_start_ + since_start).time_since_epoch())
      .count();
}

ActivityClock::Ticks ActivityClock::stamp_of(std::int64_t seconds) const noexcept {
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
  const auto ticks =
      std::chrono::duration_cast<std::chrono::milliseconds>(at - wall_start_) / kTick;
  const std::int64_t stamp = kStart + ticks;
  return static_cast<Ticks>(std::clamp<std::int64_t>(stamp, 1, now()));
}

}  // namespace circle::server
