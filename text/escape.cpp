#include "text/escape.hpp"

#include <algorithm>
#include <iterator>

namespace circle::text {
namespace {

// Whether a valid character may be shown as it is in a message: not when it would be invisible
// or move the cursor, as the C1 controls, the space separators other than the blank, the line
// and paragraph separators and the format characters do. ASCII controls are the caller's.
bool printable(char32_t c) {
  struct Range {
    char32_t first;
    char32_t last;
  };
  static constexpr Range kHidden[] = {
      {0x0080, 0x009F},   {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
      {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
      {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
      {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  return std::none_of(std::begin(kHidden), std::end(kHidden),
                      [c](const Range& r) { return c >= r.first && c <= r.last; });
}

// The policy of escape() for an option value in a message.
struct OptionValuePolicy {
  [[nodiscard]] static bool passes(unsigned char c) noexcept {
    return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
  }
  Replacement operator()(std::string_view bytes, const utf8::Sequence& c) const;
};

Replacement OptionValuePolicy::operator()(std::string_view bytes, const utf8::Sequence& c) const {
  if (!c.valid) {
    return hex_bytes(bytes);
  }
  if (const Replacement escape = short_escape(c.code_point, kShortEscaped); !escape.keeps()) {
    return escape;
  }
  if (c.code_point < 0x20 || c.code_point == 0x7F) {
    return Replacement{}.hex("\\x", c.code_point, 2);
  }
  if (printable(c.code_point)) {
    return {};
  }
  return c.code_point <= 0xFFFF ? Replacement{}.hex("\\u", c.code_point, 4)
                                : Replacement{}.hex("\\U", c.code_point, 8);
}

}  // namespace

std::string quote_option_value(std::string_view value) {
  std::string out = "\"";
  escape(out, value, OptionValuePolicy{});
  out += '"';
  return out;
}

}  // namespace circle::text
