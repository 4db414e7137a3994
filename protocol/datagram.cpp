#include "protocol/datagram.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <system_error>

namespace circle::protocol {

namespace {

__extension__ using Uint128 = unsigned __int128;

// Writes `area` with six decimals, rounded from its exact binary value m * 2^-s, ties to
// even, by integer arithmetic: the integer part is m >> s and the six decimals are the
// fraction bits times 10^6, shifted back and rounded. That is several times cheaper than the
// general fixed-point conversion, and it covers every area below 2^52 — all but circles of
// enormous radius, which return nullptr and take the general way.
char* format_fixed6(double area, char* next, char* end) noexcept {
  const auto bits = std::bit_cast<std::uint64_t>(area);
  const auto biased_exponent = static_cast<int>((bits >> 52U) & 0x7FFU);
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52U) - 1);
  const std::uint64_t mantissa =
      biased_exponent == 0 ? fraction : fraction | (std::uint64_t{1} << 52U);
  const int shift = biased_exponent == 0 ? 1074 : 1075 - biased_exponent;
  if ((bits >> 63U) != 0 || biased_exponent == 0x7FF || shift <= 0) {
    return nullptr;
  }
  std::uint64_t integer = 0;
  std::uint64_t decimals = 0;
  // Below 2^-47 the area times 10^6 is under 10^-8, far below the half that would round up.
  if (shift <= 100) {
    const std::uint64_t fraction_bits =
        shift >= 64 ? mantissa : mantissa & ((std::uint64_t{1} << shift) - 1);
    integer = shift >= 64 ? 0 : mantissa >> shift;
    const Uint128 scaled = Uint128{fraction_bits} * 1'000'000U;  // below 2^73
    auto rounded = static_cast<std::uint64_t>(scaled >> shift);
    const Uint128 rest = scaled - (Uint128{rounded} << shift);
    const Uint128 half = Uint128{1} << (shift - 1);
    // The answer's last digit is the parity of `rounded`, since 10^6 is even.
    if (rest > half || (rest == half && (rounded & 1U) != 0)) {
      ++rounded;
    }
    if (rounded == 1'000'000U) {
      rounded = 0;
      ++integer;
    }
    decimals = rounded;
  }
  next = std::to_chars(next, end, integer).ptr;
  *next++ = '.';
  std::array<char, 6> digits{};
  for (auto digit = digits.rbegin(); digit != digits.rend(); ++digit) {
    *digit = static_cast<char>('0' + decimals % 10);
    decimals /= 10;
  }
  std::memcpy(next, digits.data(), digits.size());
  return next + digits.size();
}

}  // namespace

std::string_view format_answer(std::int64_t request_number, double area,
                               std::span<char, kMaxAnswerChars> out) noexcept {
  char* const begin = out.data();
  char* const end = begin + out.size();
  char* next = std::to_chars(begin, end, request_number).ptr;
  *next++ = ',';
  if (char* const written = format_fixed6(area, next, end)) {
    return {begin, static_cast<std::size_t>(written - begin)};
  }
  // Fixed notation with precision 6 rounds the double's exact binary value, ties to even,
  // which is what the answer promises.
  auto written = std::to_chars(next, end, area, std::chars_format::fixed, 6);
  if (written.ec != std::errc{}) {
    // Only an area of 40 digits and more, or a negative one of 39, gets here; the shortest
    // round-trip form always fits, so the answer stays a faithful number instead of being cut.
    written = std::to_chars(next, end, area);
  }
  return {begin, static_cast<std::size_t>(written.ptr - begin)};
}

std::string_view format_unknown_client_notice(std::string_view client_text, std::size_t limit,
                                              std::span<char, kReceiveLimit> out) noexcept {
  const std::size_t size = std::min({kNoticePrefix.size() + client_text.size(), limit, out.size()});
  const std::size_t prefix = std::min(kNoticePrefix.size(), size);
  std::memcpy(out.data(), kNoticePrefix.data(), prefix);
  std::memcpy(out.data() + prefix, client_text.data(), size - prefix);
  return {out.data(), size};
}

std::optional<std::string_view> unknown_client_named(std::int64_t request_number,
                                                     std::string_view area_text) noexcept {
  // The prefix after its "-1,": what the split left of it.
  constexpr std::string_view kText = kNoticePrefix.substr(3);
  if (request_number != kNoticeRequestNumber || !area_text.starts_with(kText)) {
    return std::nullopt;
  }
  return area_text.substr(kText.size());
}

}  // namespace circle::protocol
