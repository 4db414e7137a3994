/*
 * Appends figures for people to read: counts in groups of three digits, rates of 10 or more
 * rounded and grouped likewise, smaller ones with two significant digits.
 */
#include "text/figures.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace circle::text {

void append_grouped(std::string& out, std::uint64_t value) {
  std::array<char, 24> digits{};
  const auto written = std::to_chars(digits.begin(), digits.end(), value);
  const auto count = static_cast<std::size_t>(written.ptr - digits.data());
  for (std::size_t i = 0; i < count; ++i) {
    // Groups count from the right: 1234567 has 7 digits, so blanks go before i = 1 and i = 4.
    if (i != 0 && (count - i) % 3 == 0) {
      out.push_back(' ');
    }
    out.push_back(digits[i]);
  }
}

void append_rate(std::string& out, std::uint64_t count, double seconds) {
  // Zero or negative time gives a rate of 0.
  const double rate = seconds > 0 ? static_cast<double>(count) / seconds : 0;
  if (rate >= 10) {
    // 2^64 as a double: no count reaches it, and no cast to 64 bits can take it.
    constexpr double kBeyond = 18446744073709551616.0;
    append_grouped(out, rate >= kBeyond ? std::numeric_limits<std::uint64_t>::max()
                                        : static_cast<std::uint64_t>(std::round(rate)));
    return;
  }
  // 3.14159 gives "3.1", and 9.96 rounds up to "10".
  std::array<char, 32> digits{};
  const auto written =
      std::to_chars(digits.begin(), digits.end(), rate, std::chars_format::general, 2);
  out.append(digits.data(), written.ptr);
}

}  // namespace circle::text
