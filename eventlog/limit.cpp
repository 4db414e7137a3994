#include "eventlog/limit.hpp"

#include <algorithm>

namespace circle::eventlog {

RateLimiter::RateLimiter(std::uint32_t per_second) noexcept
    : interval_(per_second == 0 ? Clock::duration::zero()
                                : Clock::duration(std::chrono::seconds(1)) / per_second),
      burst_(per_second == 0 ? Clock::duration::zero() : interval_ * (per_second - 1)),
      unlimited_(per_second == 0) {}

RateLimiter::Admission RateLimiter::admit(std::string_view message, Clock::time_point now) {
  if (unlimited_) {
    return {};
  }
  const std::lock_guard lock(mutex_);
  auto found = buckets_.find(message);
  if (found == buckets_.end()) {
    found = buckets_.emplace(std::string(message), Bucket{now, 0}).first;
  }
  Bucket& bucket = found->second;
  const Clock::time_point start = std::max(bucket.full_at, now);
  if (start - now > burst_) {
    ++bucket.suppressed;
    holding_back_.store(true, std::memory_order_relaxed);
    return {false, 0};
  }
  bucket.full_at = start + interval_;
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
    if (bucket.full_at <= now) {
      quiet.emplace_back(message, std::exchange(bucket.suppressed, 0));
    } else {
      still_holding = true;
    }
  }
  holding_back_.store(still_holding, std::memory_order_relaxed);
  return quiet;
}

}  // namespace circle::eventlog
