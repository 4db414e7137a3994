// What the server's state may take in, as the operator bounds it: the memory its state holds
// and the registrations a second from one source address, which bounds the re-registration
// notices to one sender too. The handler asks an Admission before it registers a sender, before
// it caches an answer and before it sends a notice; a sender flooding "conn" from one address,
// or from many, can then neither exhaust the machine's memory nor take every client number in
// a moment, and forged requests cannot turn the server into a reflector.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "net/net.hpp"
#include "rate/token_bucket.hpp"
#include "result/result.hpp"
#include "server/memory.hpp"
#include "server/outcome.hpp"

namespace circle::server {

// The re-registration notices a second to one sender when registrations are not limited:
// notices stay bounded even then, so that forged requests cannot make the server a reflector.
inline constexpr std::uint32_t kNoticesPerSecondWithoutRegistrationLimit = 100;

// The re-registration notices a second to one sender: as many as it may register, since a
// notice only leads to a registration; never unbounded.
[[nodiscard]] constexpr std::uint32_t notice_rate(std::uint32_t registrations_per_second) noexcept {
  return registrations_per_second != 0 ? registrations_per_second
                                       : kNoticesPerSecondWithoutRegistrationLimit;
}

// The operator's bounds. The defaults bound nothing, as a handler in a test wants; the
// program reads its bounds with the other settings (server/settings.hpp).
struct Limits {
  std::optional<std::uint64_t> memory;         // bytes the state may hold; none: no bound
  std::uint32_t registrations_per_second = 0;  // from one source address; 0: no limit
};

// A token bucket per sender (its IPv4 address or IPv6 /64, whatever the port: see
// net::PackedAddress::network(), so one host cannot step around it), in a table of fixed
// size: however many addresses send, it holds the buckets of at most a few thousand, which is
// all it needs, since a bucket left alone for a second is full again and the same as none.
// When more addresses register within a second than the table holds, a new address takes the
// place of the one whose bucket is nearest to full, which may then register again sooner.
class RegistrationLimiter {
 public:
  using Clock = rate::Clock;

  // Addresses that share one place in the table, and the table's size by default.
  static constexpr std::size_t kWays = 4;
  static constexpr std::size_t kDefaultAddresses = 4096;

  // At most `per_second` registrations a second from each address, after a burst of as many;
  // 0 lets every registration pass and keeps no table. The table holds `addresses`
  // addresses, rounded up to a multiple of kWays.
  explicit RegistrationLimiter(std::uint32_t per_second, std::size_t addresses = kDefaultAddresses);

  // Takes a token from the bucket of `sender`'s address at `now`: false when it has none.
  [[nodiscard]] bool admit(const net::Address& sender, Clock::time_point now);
  // Gives back a token that admit() took for `sender`, if the table still holds its bucket.
  void refund(const net::Address& sender) noexcept;

  // The bytes of the table, which it takes once, when made.
  [[nodiscard]] std::size_t table_bytes() const noexcept;
  // The bytes the table of a limiter made with `addresses` takes, before it is made.
  [[nodiscard]] static std::size_t table_bytes_for(std::size_t addresses) noexcept;

 private:
  // The tokens of one address. A free place holds the empty address and a full bucket.
  struct Bucket {
    net::PackedAddress host;
    rate::TokenBucket tokens;
  };

  // The kWays places where the bucket of `host` may be.
  [[nodiscard]] Bucket* ways(const net::PackedAddress& host) noexcept;

  rate::TokenRate rate_;
  std::vector<Bucket> table_;
};

// The bounds at work for the whole process: the account of the state's memory and the
// registration and notice buckets. Every worker asks the one Admission of the process; it may be
// called from several threads at once.
class Admission {
 public:
  using Clock = RegistrationLimiter::Clock;

  // `clock` gives the time for the registration and notice buckets; none: the steady clock.
  explicit Admission(const Limits& limits, Clock::time_point (*clock)() = nullptr);

  // The account that the state's containers count their memory into.
  [[nodiscard]] MemoryAccount& account() noexcept { return account_; }
  [[nodiscard]] const MemoryAccount& account() const noexcept { return account_; }

  // Takes a registration token from the bucket of `sender`'s address: false when the
  // address is over its registration rate.
  [[nodiscard]] bool may_register(const net::Address& sender);
  // Asked before a re-registration notice is sent to `sender`: false when its sender is over
  // notice_rate() (after a burst of as many). A refused notice is not logged: the request
  // that would have caused it is, rate-limited. The first call makes the notice buckets and
  // takes their table into the account, or refuses when the table would not fit within the
  // bound. Throws std::bad_alloc when making them runs out of memory.
  [[nodiscard]] bool may_notify(const net::Address& sender);
  // Told when a registration that may_register() let through is undone after all: its token
  // goes back to its address. (Its memory leaves the account with the blocks it frees.)
  void registration_undone(const net::Address& sender) noexcept;
  // The refusal of a registration that the state has no room for: "too many clients", naming
  // the memory bound.
  [[nodiscard]] Refusal too_many_clients() const noexcept;

 private:
  MemoryAccount account_;
  std::mutex limiter_mutex_;  // registrations only: the request path never takes it
  RegistrationLimiter limiter_;
  // The same kind of buckets for re-registration notices, made when the first is asked for,
  // under a lock of their own: only requests of unknown clients take it.
  static constexpr std::size_t kNoticeSenders = 1024;
  std::uint32_t notices_per_second_;
  std::mutex notices_mutex_;
  std::optional<RegistrationLimiter> notices_;
  Clock::time_point (*clock_)();
};

}  // namespace circle::server
