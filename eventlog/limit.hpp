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

namespace circle::eventlog {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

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
  // A bucket as the time at which it is full again: taking a token moves it one interval
  // on; a bucket whose time is more than a burst ahead of now is empty.
  struct Bucket {
    Clock::time_point full_at{};
    std::uint64_t suppressed = 0;
  };
  struct Hash : absl::Hash<std::string_view> {
    using is_transparent = void;
  };
  struct Equal : std::equal_to<std::string_view> {
    using is_transparent = void;
  };

  Clock::duration interval_;  // the time one token takes to come back
  Clock::duration burst_;     // how far ahead of now a bucket may be and still give a token
  bool unlimited_;
  std::atomic<bool> holding_back_{false};
  std::mutex mutex_;
  absl::flat_hash_map<std::string, Bucket, Hash, Equal> buckets_;
};

}  // namespace circle::eventlog
