// Numbers read from text by one strict rule: digits only (at least one, leading zeros
// allowed), no blank, no other character; only read_int64() takes a sign. The settings, the
// ports, the option values and the protocol's number texts all read through these, so a text
// that one place takes as a number no other place reads differently.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <string_view>
#include <system_error>

namespace circle::text {

// How reading a number went.
enum class DecimalStatus : std::uint8_t {
  ok,            // the text was a number in range
  not_a_number,  // empty, a sign alone, or any other character: the value is 0
  out_of_range,  // a number beyond the type's range: the value is the nearer limit
};

template <class Number>
struct Decimal {
  Number value = 0;
  DecimalStatus status = DecimalStatus::ok;

  [[nodiscard]] constexpr bool ok() const noexcept { return status == DecimalStatus::ok; }
};

// Whether `c` is a digit of `base` (2 to 16; the letters in either case).
[[nodiscard]] constexpr bool is_digit(char c, int base = 10) noexcept {
  int value = base;
  if (c >= '0' && c <= '9') {
    value = c - '0';
  } else if (c >= 'a' && c <= 'f') {
    value = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'F') {
    value = c - 'A' + 10;
  }
  return value < base;
}

// Reads `text` as digits of `base` alone into an unsigned `Number`.
template <std::unsigned_integral Number>
[[nodiscard]] Decimal<Number> read_digits(std::string_view text, int base = 10) noexcept {
  if (text.empty()) {
    return {0, DecimalStatus::not_a_number};
  }
  for (const char c : text) {
    if (!is_digit(c, base)) {
      return {0, DecimalStatus::not_a_number};
    }
  }
  Number value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error == std::errc::result_out_of_range) {
    return {std::numeric_limits<Number>::max(), DecimalStatus::out_of_range};
  }
  return {value, DecimalStatus::ok};
}

// Reads `text` as a signed 64-bit integer: an optional "+" or "-", then decimal digits alone.
// A number beyond the range saturates at the nearer limit.
[[nodiscard]] inline Decimal<std::int64_t> read_int64(std::string_view text) noexcept {
  const bool negative = !text.empty() && text.front() == '-';
  const bool has_sign = !text.empty() && (text.front() == '-' || text.front() == '+');
  const std::string_view digits = has_sign ? text.substr(1) : text;
  if (digits.empty()) {
    return {0, DecimalStatus::not_a_number};
  }
  for (const char c : digits) {
    if (!is_digit(c)) {
      return {0, DecimalStatus::not_a_number};
    }
  }
  // from_chars takes the minus sign itself, which keeps the lowest value exact; a plus sign
  // it would refuse, so that one is left out.
  const std::string_view number = negative ? text : digits;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error == std::errc::result_out_of_range) {
    return {negative ? std::numeric_limits<std::int64_t>::min()
                     : std::numeric_limits<std::int64_t>::max(),
            DecimalStatus::out_of_range};
  }
  return {value, DecimalStatus::ok};
}

}  // namespace circle::text
