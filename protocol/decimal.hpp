// Decimal text of signed 64-bit integers, both ways. Both programs read numbers that arrive as
// text (the client number in a request, the request number in an answer) with one rule:
// an optional "+" or "-", one or more decimal digits (leading zeros allowed) and nothing else;
// a number beyond the 64-bit range saturates at the nearer limit.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "text/decimal.hpp"

namespace circle::protocol {

// How reading a decimal integer went: ok, not_a_number (the value is 0) or out_of_range (the
// value is the nearer limit).
using DecimalStatus = text::DecimalStatus;
using DecimalValue = text::Decimal<std::int64_t>;

// Reads `text` as a signed decimal 64-bit integer by the rule above.
[[nodiscard]] DecimalValue parse_int64(std::string_view text) noexcept;

// A short description of a failed parse_int64 of `text`, for the event log; for example
// `invalid integer "x"` or `integer "99999999999999999999" out of range`. Long texts are
// shortened.
[[nodiscard]] std::string describe_decimal_failure(std::string_view text, DecimalStatus status);

// `text` in double quotes for a failure description; a text over 32 bytes is cut (never inside
// a UTF-8 character) and "..." marks the cut, so a hostile text cannot blow up a log entry.
[[nodiscard]] std::string quote_for_description(std::string_view text);

// The longest decimal text of a signed 64-bit integer: "-9223372036854775808".
inline constexpr std::size_t kMaxInt64Chars = 20;

// Writes `value` in decimal (leading "-" when negative, no plus sign, no leading zeros) at the
// start of `out`, which holds at least kMaxInt64Chars bytes; returns the text written.
std::string_view format_int64(std::int64_t value, std::span<char, kMaxInt64Chars> out) noexcept;

}  // namespace circle::protocol
