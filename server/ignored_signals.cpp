/*
 * Limits how often each signal is told, keeping for each number when it was last told and how many
 * were held back since.
 */
#include "server/ignored_signals.hpp"

#include <utility>

namespace circle::server {

IgnoredSignals::IgnoredSignals(Clock::time_point (*clock)()) : clock_(clock) {
  signals_.reserve(8);  // more than the server ignores, so taking one never allocates
}

std::optional<std::uint64_t> IgnoredSignals::take(int signal) {
  const Clock::time_point now = clock_ != nullptr ? clock_() : Clock::now();
  const std::lock_guard lock(lock_);
  for (Signal& noted : signals_) {
    if (noted.number != signal) {
      continue;
    }
    if (now - noted.told_at < kInterval) {
      ++noted.untold;
      return std::nullopt;
    }
    noted.told_at = now;
    // Taken at 0, 10, 20 and 70 s, a signal returns 0, nothing, nothing and 2.
    return std::exchange(noted.untold, 0);
  }
  signals_.push_back({signal, now, 0});
  return 0;
}

}  // namespace circle::server
