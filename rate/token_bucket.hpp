// The arithmetic of a token bucket, for every place that lets a sender do something at most so
// many times a second after a burst of as many: the event log's entries per message, the
// server's registrations per address. A bucket is one time point, the time at which it is
// full again; the rate that drains and fills it is kept once, beside the table of buckets.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace circle::rate {

using Clock = std::chrono::steady_clock;

// One bucket: full at `full_at` and after. Taking a token moves it one interval on; a bucket
// whose time is more than a burst ahead of now is empty. The default bucket is full.
struct TokenBucket {
  Clock::time_point full_at = Clock::time_point::min();

  // Whether the bucket holds a whole burst again at `now`, as if it had never been used.
  [[nodiscard]] bool full(Clock::time_point now) const noexcept { return full_at <= now; }
};

// At most `per_second` tokens a second from each bucket, after a burst of as many.
class TokenRate {
 public:
  // 0 is no limit: every take succeeds.
  constexpr explicit TokenRate(std::uint32_t per_second) noexcept
      : interval_(per_second == 0 ? Clock::duration::zero()
                                  : Clock::duration(std::chrono::seconds(1)) / per_second),
        burst_(per_second == 0 ? Clock::duration::zero() : interval_ * (per_second - 1)),
        unlimited_(per_second == 0) {}

  [[nodiscard]] constexpr bool unlimited() const noexcept { return unlimited_; }

  // Takes a token from `bucket` at `now`: false, and the bucket as it was, when it has none.
  [[nodiscard]] bool take(TokenBucket& bucket, Clock::time_point now) const noexcept {
    if (unlimited_) {
      return true;
    }
    const Clock::time_point start = std::max(bucket.full_at, now);
    if (start - now > burst_) {
      return false;
    }
    bucket.full_at = start + interval_;
    return true;
  }

  // Gives back a token that take() took from `bucket`.
  void give_back(TokenBucket& bucket) const noexcept { bucket.full_at -= interval_; }

 private:
  Clock::duration interval_;  // the time one token takes to come back
  Clock::duration burst_;     // how far ahead of now a bucket may be and still give a token
  bool unlimited_;
};

}  // namespace circle::rate
