// Reading UTF-8 one character at a time, for the places that must tell well-formed text from
// other bytes: the request encoder, the event log's strings and the option parser's quoting.
#pragma once

#include <cstddef>
#include <string_view>

namespace circle::utf8 {

// One step through a byte string.
struct Sequence {
  // Bytes taken: the whole character when `valid`, else the maximal ill-formed subpart there
  // (the lead byte and the continuation bytes that still fit a valid sequence; at least 1),
  // which a reader replaces by one U+FFFD.
  std::size_t length = 1;
  bool valid = false;
  char32_t code_point = 0;  // the character, when `valid`
};

// Reads the sequence at the start of the non-empty `bytes`. Overlong forms, surrogates
// (U+D800 to U+DFFF), code points beyond U+10FFFF and cut sequences are ill-formed.
[[nodiscard]] constexpr Sequence next(std::string_view bytes) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    return {1, true, lead};
  }
  std::size_t length = 0;
  char32_t code_point = 0;
  // The second byte's range also excludes what a lead byte alone cannot: overlong forms,
  // surrogates and code points beyond U+10FFFF.
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1FU;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0FU;
    second_low = lead == 0xE0 ? 0xA0 : 0x80;
    second_high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07U;
    second_low = lead == 0xF0 ? 0x90 : 0x80;
    second_high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return {1, false, 0};  // a continuation byte out of place, C0, C1 or F5 to FF
  }
  std::size_t i = 1;
  for (; i < length && i < bytes.size(); ++i) {
    const unsigned char low = i == 1 ? second_low : 0x80;
    const unsigned char high = i == 1 ? second_high : 0xBF;
    if (byte(i) < low || byte(i) > high) {
      break;
    }
    code_point = (code_point << 6U) | (byte(i) & 0x3FU);
  }
  if (i < length) {
    return {i, false, 0};
  }
  return {length, true, code_point};
}

}  // namespace circle::utf8
