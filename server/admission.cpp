#include "server/admission.hpp"

#include <absl/hash/hash.h>

#include <algorithm>

namespace circle::server {
RegistrationLimiter::RegistrationLimiter(std::uint32_t per_second, std::size_t addresses) {
  if (per_second == 0) {
    return;
  }
  interval_ = Clock::duration(std::chrono::seconds(1)) / per_second;
  burst_ = interval_ * (per_second - 1);
  table_.resize((std::max<std::size_t>(addresses, 1) + kWays - 1) / kWays * kWays);
}

RegistrationLimiter::Bucket* RegistrationLimiter::ways(const net::PackedAddress& host) noexcept {
  const std::size_t places = table_.size() / kWays;
  return &table_[absl::Hash<net::PackedAddress>{}(host) % places * kWays];
}

bool RegistrationLimiter::admit(const net::Address& sender, Clock::time_point now) {
  if (table_.empty()) {
    return true;
  }
  const net::PackedAddress host = net::PackedAddress(sender).host();
  Bucket* const first = ways(host);
  Bucket* bucket = nullptr;
  Bucket* nearest_full = first;
  for (Bucket* place = first; place != first + kWays; ++place) {
    if (place->host == host) {
      bucket = place;
      break;
    }
    if (place->full_at < nearest_full->full_at) {
      nearest_full = place;
    }
  }
  if (bucket == nullptr) {
    bucket = nearest_full;
    *bucket = Bucket{host, now};
  }
  const Clock::time_point start = std::max(bucket->full_at, now);
  if (start - now > burst_) {
    return false;
  }
  bucket->full_at = start + interval_;
  return true;
}

void RegistrationLimiter::refund(const net::Address& sender) noexcept {
  if (table_.empty()) {
    return;
  }
  const net::PackedAddress host = net::PackedAddress(sender).host();
  Bucket* const first = ways(host);
  for (Bucket* place = first; place != first + kWays; ++place) {
    if (place->host == host) {
      place->full_at -= interval_;
      return;
    }
  }
}

std::size_t RegistrationLimiter::table_bytes() const noexcept {
  return table_.empty() ? 0 : block_bytes(table_.capacity() * sizeof(Bucket));
}

Admission::Admission(const Limits& limits, Clock::time_point (*clock)())
    : account_(limits.memory),
      limiter_(limits.registrations_per_second),
      clock_(clock != nullptr ? clock : Clock::now) {
  account_.add(limiter_.table_bytes());
}

bool Admission::may_register(const net::Address& sender) {
  const std::lock_guard lock(limiter_mutex_);
  return limiter_.admit(sender, clock_());
}

void Admission::registration_undone(const net::Address& sender) noexcept {
  const std::lock_guard lock(limiter_mutex_);
  limiter_.refund(sender);
}

}  // namespace circle::server
