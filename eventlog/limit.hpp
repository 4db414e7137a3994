// The rate limit of entries that a remote sender can cause: a token bucket per message, so a
// flood of bad datagrams costs the log a bounded number of entries per second, and a count
// of what each bucket held back, which the Logger reports as "log entries suppressed".
// Internal to the eventlog library; the call-site side is Logger's rate_limited calls.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rate/token_bucket.hpp"

namespace circle::eventlog {

class RateLimiter {
 public:
  using Clock = rate::Clock;

  // At most `per_second` entries of one message pass per second, after a burst of as many;
  // 0 lets every entry pass.
  explicit RateLimiter(std::uint32_t per_second) noexcept;

  // What the bucket of one message says about one entry.
  struct Admission {
    bool pass = true;              // the entry may be written
    std::uint64_t suppressed = 0;  // held back since the last entry that passed, to report first
  };

  // Takes a token from the bucket of `message` at time `now`, if it has one.
  [[nodiscard]] Admission admit(std::string_view message, Clock::time_point now);

  // True when some message has entries held back that are not reported yet. Cheap: the
  // Logger asks on every entry.
  [[nodiscard]] bool holding_back() const noexcept {
    return holding_back_.load(std::memory_order_relaxed);
  }

  // The messages whose flood is over at `now` (their bucket is full again) but whose held
  // back entries are not reported yet, with their counts; their counts start again from 0.
  [[nodiscard]] std::vector<std::pair<std::string, std::uint64_t>> take_quiet(
      Clock::time_point now);

 private:
  // A message's tokens and the entries it held back since the last that passed.
  struct Bucket {
    rate::TokenBucket tokens;
    std::uint64_t suppressed = 0;
  };
  struct Hash : absl::Hash<std::string_view> {
    using is_transparent = void;
  };
  struct Equal : std::equal_to<std::string_view> {
    using is_transparent = void;
  };

  rate::TokenRate rate_;
  std::atomic<bool> holding_back_{false};
  std::mutex mutex_;
  absl::flat_hash_map<std::string, Bucket, Hash, Equal> buckets_;
};

}  // namespace circle::eventlog
