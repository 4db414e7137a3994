#include "server/admission.hpp"

#include <absl/hash/hash.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <string>
#include <system_error>

namespace circle::server {
namespace {

constexpr std::uint32_t kMostRegistrationsPerSecond = 1'000'000'000;

// The text of an environment variable; empty when it is not set.
std::string_view setting(const char* name) noexcept {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read once, at start
  return value == nullptr ? std::string_view{} : std::string_view(value);
}

Error malformed(std::string_view variable, std::string_view text, std::string_view why) {
  std::string description(variable);
  description.append("=\"").append(text).append("\": ").append(why);
  return {ErrorKind::setting, std::move(description)};
}

// Reads `text` as decimal digits only, no sign or blank: false when it is not of that form,
// with `too_large` set when it is but passes the 64-bit range.
bool read_digits(std::string_view text, std::uint64_t& value, bool& too_large) noexcept {
  too_large = false;
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  too_large = error == std::errc::result_out_of_range;
  return error == std::errc{} && end == text.data() + text.size();
}

}  // namespace

Result<std::optional<std::uint64_t>> parse_memory_bound(std::string_view variable,
                                                        std::string_view text) {
  if (text.empty()) {
    return std::optional<std::uint64_t>{};
  }
  std::string_view digits = text;
  unsigned shift = 0;
  switch (text.back()) {
    case 'K':
      shift = 10;
      break;
    case 'M':
      shift = 20;
      break;
    case 'G':
      shift = 30;
      break;
    default:
      break;
  }
  if (shift != 0) {
    digits.remove_suffix(1);
  }
  std::uint64_t value = 0;
  bool too_large = false;
  if (!read_digits(digits, value, too_large)) {
    return too_large ? malformed(variable, text, "more bytes than 64 bits can count")
                     : malformed(variable, text,
                                 "not a number of bytes with an optional K, M or G suffix");
  }
  if (value > (std::numeric_limits<std::uint64_t>::max() >> shift)) {
    return malformed(variable, text, "more bytes than 64 bits can count");
  }
  if (value == 0) {
    return malformed(variable, text,
                     "a bound of 0 bytes leaves no room for any client; leave it empty for no "
                     "bound");
  }
  return std::optional<std::uint64_t>(value << shift);
}

Status check_memory_bound(std::string_view variable, std::string_view text,
                          std::optional<std::uint64_t> bound,
                          std::uint32_t registrations_per_second) {
  if (!bound) {
    return {};
  }
  const std::uint64_t least =
      least_memory_bound(RegistrationLimiter(registrations_per_second).table_bytes());
  if (*bound >= least) {
    return {};
  }
  return malformed(variable, text,
                   "too small for the server's tables and one client, which need at least " +
                       std::to_string(least) + " bytes (" + std::to_string((least + 1023) / 1024) +
                       "K)");
}

Result<std::uint32_t> parse_registration_rate(std::string_view variable, std::string_view text) {
  if (text.empty()) {
    return kDefaultRegistrationsPerSecond;
  }
  std::uint64_t value = 0;
  bool too_large = false;
  if (!read_digits(text, value, too_large) && !too_large) {
    return malformed(variable, text,
                     "not a whole number of registrations a second (0 for no limit)");
  }
  if (too_large || value > kMostRegistrationsPerSecond) {
    return malformed(variable, text, "more than 1000000000 registrations a second");
  }
  return static_cast<std::uint32_t>(value);
}

Result<Limits> limits_from_environment() {
  auto memory = parse_memory_bound("CIRCLE_SERVER_MEMORY", setting("CIRCLE_SERVER_MEMORY"));
  if (!memory) {
    return memory.error();
  }
  auto registrations = parse_registration_rate("CIRCLE_SERVER_REGISTRATIONS",
                                               setting("CIRCLE_SERVER_REGISTRATIONS"));
  if (!registrations) {
    return registrations.error();
  }
  if (Status fits = check_memory_bound("CIRCLE_SERVER_MEMORY", setting("CIRCLE_SERVER_MEMORY"),
                                       *memory, *registrations);
      !fits) {
    return fits.error();
  }
  return Limits{*memory, *registrations};
}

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

Admission::Admission(eventlog::Logger& log, const Limits& limits, Clock::time_point (*clock)())
    : log_(log),
      account_(limits.memory),
      limiter_(limits.registrations_per_second),
      clock_(clock != nullptr ? clock : Clock::now) {
  account_.add(limiter_.table_bytes());
}

bool Admission::may_register(const net::Address& sender, std::size_t growth) {
  if (!account_.fits(growth)) {
    log_.error(eventlog::rate_limited, "too many clients", "limit", account_.bound().value_or(0));
    return false;
  }
  if (!limiter_.admit(sender, clock_())) {
    std::array<char, net::kMaxAddressText> address{};
    log_.error(eventlog::rate_limited, "registration rate exceeded", "client",
               sender.format(address));
    return false;
  }
  return true;
}

void Admission::registration_undone(const net::Address& sender) noexcept {
  limiter_.refund(sender);
}

}  // namespace circle::server
