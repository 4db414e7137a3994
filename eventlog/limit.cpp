/*
 * Decides by message text whether an entry passes, and hands out each held-back count once, either
 * with that message's next passing entry or through take_quiet; one mutex guards the buckets on
 * both paths.
 */
#include "eventlog/limit.hpp"

#include <utility>

namespace circle::eventlog {

RateLimiter::RateLimiter(std::uint32_t per_second) noexcept : rate_(per_second) {}

RateLimiter::Admission RateLimiter::admit(std::string_view message, Clock::time_point now) {
  if (rate_.unlimited()) {
    return {};
  }
  const std::lock_guard lock(mutex_);
  auto found = buckets_.find(message);
  if (found == buckets_.end()) {
    found = buckets_.emplace(std::string(message), Bucket{}).first;
  }
  Bucket& bucket = found->second;
  if (!rate_.take(bucket.tokens, now)) {
    ++bucket.suppressed;
    holding_back_.store(true, std::memory_order_relaxed);
    return {false, 0};
  }
  // At a limit of 4, ten entries at once and one 249 ms later leave 7 held back, so an entry at
  // 250 ms gets {true, 7}. holding_back_ stays set until take_quiet recomputes it.
  return {true, std::exchange(bucket.suppressed, 0)};
}

std::vector<std::pair<std::string, std::uint64_t>> RateLimiter::take_quiet(Clock::time_point now) {
  std::vector<std::pair<std::string, std::uint64_t>> quiet;
  const std::lock_guard lock(mutex_);
  bool still_holding = false;
  for (auto& [message, bucket] : buckets_) {
    if (bucket.suppressed == 0) {
      continue;
    }
    if (bucket.tokens.full(now)) {
      quiet.emplace_back(message, std::exchange(bucket.suppressed, 0));
    } else {
      still_holding = true;
    }
  }
  // Stored while the mutex is held, so it cannot erase the true set by an admit that runs after
  // the scan.
  holding_back_.store(still_holding, std::memory_order_relaxed);
  return quiet;
}

}  // namespace circle::eventlog
