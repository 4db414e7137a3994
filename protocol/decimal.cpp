#include "protocol/decimal.hpp"

#include <charconv>

namespace circle::protocol {

namespace {

// Texts longer than this are cut in failure descriptions, so a hostile Client text cannot
// blow up an event log entry.
constexpr std::size_t kQuotedTextLimit = 32;

}  // namespace

DecimalValue parse_int64(std::string_view text) noexcept {
  return text::read_int64(text);
}

std::string quote_for_description(std::string_view text) {
  std::string quoted = "\"";
  if (text.size() > kQuotedTextLimit) {
    // Cut before a UTF-8 continuation byte, never inside a character.
    std::size_t cut = kQuotedTextLimit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0U) == 0x80U) {
      --cut;
    }
    quoted.append(text.substr(0, cut)).append("...");
  } else {
    quoted.append(text);
  }
  quoted.push_back('"');
  return quoted;
}

std::string describe_decimal_failure(std::string_view text, DecimalStatus status) {
  const std::string quoted = quote_for_description(text);
  switch (status) {
    case DecimalStatus::ok:
      return "integer " + quoted;
    case DecimalStatus::out_of_range:
      return "integer " + quoted + " out of range";
    case DecimalStatus::not_a_number:
      break;
  }
  return "invalid integer " + quoted;
}

std::string_view format_int64(std::int64_t value, std::span<char, kMaxInt64Chars> out) noexcept {
  // kMaxInt64Chars holds every int64, so to_chars cannot run out of room.
  const auto result = std::to_chars(out.data(), out.data() + out.size(), value);
  return {out.data(), static_cast<std::size_t>(result.ptr - out.data())};
}

}  // namespace circle::protocol
