#include "protocol/decimal.hpp"

#include <charconv>
#include <limits>
#include <system_error>

namespace circle::protocol {

DecimalValue parse_int64(std::string_view text) noexcept {
  (void)text;
  return {0, DecimalStatus::not_a_number};
}

std::string describe_decimal_failure(std::string_view text, DecimalStatus status) {
  (void)status;
  return std::string("invalid integer \"").append(text).append("\"");
}

std::string_view format_int64(std::int64_t value, std::span<char, kMaxInt64Chars> out) noexcept {
  const auto [end, ec] = std::to_chars(out.data(), out.data() + out.size(), value);
  (void)ec;
  return {out.data(), static_cast<std::size_t>(end - out.data())};
}

}  // namespace circle::protocol
