/*
 * Limits registrations and notices with token buckets kept in sets of a fixed table, and counts
 * the tables' memory in one account. Admission holds two such limiters, each under its own mutex,
 * since a limiter does no locking itself. registration_undone() returns the token that
 * may_register() took; the notice limiter is made on demand.
 */
#include "server/admission.hpp"

#include <absl/hash/hash.h>

#include <algorithm>

namespace circle::server {
namespace {

// The places of a table for `addresses` addresses: a multiple of the ways.
std::size_t places_for(std::size_t addresses) noexcept {
  constexpr std::size_t kWays = RegistrationLimiter::kWays;
  // 5 addresses give (5 + 3) / 4 * 4 = 8 places; 0 still gives 4, so the modulus in ways() is not
  // zero.
  return (std::max<std::size_t>(addresses, 1) + kWays - 1) / kWays * kWays;
}

}  // namespace

RegistrationLimiter::RegistrationLimiter(std::uint32_t per_second, std::size_t addresses)
    : rate_(per_second) {
  if (rate_.unlimited()) {
    return;
  }
  table_.resize(places_for(addresses));
}

RegistrationLimiter::Bucket* RegistrationLimiter::ways(const net::PackedAddress& host) noexcept {
  const std::size_t places = table_.size() / kWays;
  // The remainder picks a set, the product its first place: with 4096 places, hash 1030 gives set
  // 6, index 24.
  return &table_[absl::Hash<net::PackedAddress>{}(host) % places * kWays];
}

bool RegistrationLimiter::admit(const net::Address& sender, Clock::time_point now) {
  if (table_.empty()) {
    return true;
  }
  const net::PackedAddress host = net::PackedAddress(sender).network();
  Bucket* const first = ways(host);
  Bucket* bucket = nullptr;
  Bucket* nearest_full = first;
  // The scan goes on past a free place, since the host's own bucket may sit behind it; stopping
  // early would give the host a second, full bucket.
  for (Bucket* place = first; place != first + kWays; ++place) {
    if (place->host == host) {
      bucket = place;
      break;
    }
    if (place->tokens.full_at < nearest_full->tokens.full_at) {
      nearest_full = place;
    }
  }
  if (bucket == nullptr) {
    bucket = nearest_full;
    *bucket = Bucket{host, {}};
  }
  return rate_.take(bucket->tokens, now);
}

void RegistrationLimiter::refund(const net::Address& sender) noexcept {
  if (table_.empty()) {
    return;
  }
  const net::PackedAddress host = net::PackedAddress(sender).network();
  Bucket* const first = ways(host);
  // A host whose bucket was replaced gets nothing back, but its next admit() starts a full one.
  for (Bucket* place = first; place != first + kWays; ++place) {
    if (place->host == host) {
      rate_.give_back(place->tokens);
      return;
    }
  }
}

std::size_t RegistrationLimiter::table_bytes() const noexcept {
  return table_.empty() ? 0 : block_bytes(table_.capacity() * sizeof(Bucket));
}

std::size_t RegistrationLimiter::table_bytes_for(std::size_t addresses) noexcept {
  return block_bytes(places_for(addresses) * sizeof(Bucket));
}

Admission::Admission(const Limits& limits, Clock::time_point (*clock)())
    : account_(limits.memory),
      limiter_(limits.registrations_per_second),
      notices_per_second_(notice_rate(limits.registrations_per_second)),
      clock_(clock != nullptr ? clock : Clock::now) {
  account_.add(limiter_.table_bytes());
}

bool Admission::may_register(const net::Address& sender) {
  const std::lock_guard lock(limiter_mutex_);
  // Read under the lock, so the buckets see times in the order that callers take it.
  return limiter_.admit(sender, clock_());
}

bool Admission::may_notify(const net::Address& sender) {
  const std::lock_guard lock(notices_mutex_);
  if (!notices_) {
    // Made with the first notice: a server whose clients all stay known never needs them. A
    // state at its memory bound has no room for them, and sends no notices. Reserved first,
    // so that a worker growing the state at the same moment cannot pass the bound with it.
    const MemoryAccount::Reservation room =
        account_.reserve(RegistrationLimiter::table_bytes_for(kNoticeSenders));
    if (!room) {
      // notices_ stays empty, so the next call tries again.
      return false;
    }
    notices_.emplace(notices_per_second_, kNoticeSenders);
    // The reservation lasts to the end of this block, so the bytes stay claimed until the account
    // counts them.
    account_.add(notices_->table_bytes());
  }
  return notices_->admit(sender, clock_());
}

Refusal Admission::too_many_clients() const noexcept {
  return {.kind = Refusal::Kind::too_many_clients, .limit = account_.bound().value_or(0)};
}

void Admission::registration_undone(const net::Address& sender) noexcept {
  const std::lock_guard lock(limiter_mutex_);
  limiter_.refund(sender);
}

}  // namespace circle::server
