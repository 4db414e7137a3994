// Escaping text for the reader that meets it: a JSON string (on the wire or in the event log),
// a log line or a terminal that no byte may move or hide, an option value quoted in a message.
// One walk over the UTF-8 serves them all; a policy says, character by character, what stands
// in a character's place, so each reader's bytes come from one table of rules and one hex
// table. The walk appends to anything with `append(std::string_view)` and allocates nothing of
// its own, so the request encoder can write through it into a fixed buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "utf8/utf8.hpp"

namespace circle::text {

using namespace std::string_view_literals;

inline constexpr std::string_view kHexDigits = "0123456789abcdef";

// What a policy writes in the place of one character: nothing (the character stays as it is)
// or a short text of its own.
class Replacement {
 public:
  static constexpr std::size_t kCapacity = 16;

  // The character stays.
  constexpr Replacement() noexcept = default;
  // `text` (at most kCapacity bytes) in its place.
  constexpr Replacement(std::string_view text) noexcept {  // NOLINT(google-explicit-constructor)
    append(text);
  }

  // Appends `prefix` and `value` as `digits` lower-case hex digits.
  constexpr Replacement& hex(std::string_view prefix, std::uint32_t value, int digits) noexcept {
    append(prefix);
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
      bytes_[size_++] = kHexDigits[(value >> static_cast<unsigned>(shift)) & 0xFU];
    }
    return *this;
  }

  [[nodiscard]] constexpr bool keeps() const noexcept { return size_ == 0; }
  [[nodiscard]] constexpr std::string_view text() const noexcept { return {bytes_.data(), size_}; }

 private:
  constexpr void append(std::string_view text) noexcept {
    for (const char c : text) {
      bytes_[size_++] = c;
    }
  }

  // Only the first size_ bytes are ever read, so the rest need no zeros on every character.
  std::array<char, kCapacity> bytes_;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  std::size_t size_ = 0;
};

// Appends `text` to `out`, each character (or ill-formed subpart, see utf8::next) as `policy`
// replaces it: `policy.passes(byte)` says whether an ASCII byte stays as it is, so the common
// case costs one test; every other character goes to `policy(bytes, sequence)`. Runs of kept
// characters are appended whole.
template <class Out, class Policy>
void escape(Out& out, std::string_view text, const Policy& policy) {
  const char* const data = text.data();
  const std::size_t size = text.size();
  std::size_t run = 0;  // start of the bytes that pass unchanged
  std::size_t i = 0;
  while (i < size) {
    const auto lead = static_cast<unsigned char>(data[i]);
    if (lead < 0x80 && policy.passes(lead)) {
      ++i;
      continue;
    }
    const utf8::Sequence sequence =
        lead < 0x80 ? utf8::Sequence{1, true, lead} : utf8::next({data + i, size - i});
    const Replacement replacement = policy(std::string_view(data + i, sequence.length), sequence);
    if (!replacement.keeps()) {
      out.append(std::string_view(data + run, i - run));
      out.append(replacement.text());
      run = i + sequence.length;
    }
    i += sequence.length;
  }
  out.append(std::string_view(data + run, size - run));
}

// Each byte of `bytes` as "\xNN".
[[nodiscard]] constexpr Replacement hex_bytes(std::string_view bytes) noexcept {
  Replacement replacement;
  for (const char byte : bytes) {
    replacement.hex("\\x", static_cast<unsigned char>(byte), 2);
  }
  return replacement;
}

// The characters that C and JSON escape as a backslash and a letter (or the character
// itself), and those letters.
inline constexpr std::string_view kShortEscaped = "\"\\\a\b\f\n\r\t\v";
inline constexpr std::string_view kShortEscapeLetters = "\"\\abfnrtv";

// "\X" in the place of `c` when `c` is one of `escaped` (some of kShortEscaped); else `c`
// stays.
[[nodiscard]] constexpr Replacement short_escape(char32_t c, std::string_view escaped) noexcept {
  if (c == 0 || c >= 0x80 || escaped.find(static_cast<char>(c)) == std::string_view::npos) {
    return {};
  }
  const std::array<char, 2> escape{'\\',
                                   kShortEscapeLetters[kShortEscaped.find(static_cast<char>(c))]};
  return std::string_view(escape.data(), escape.size());
}

// The forms of a JSON string that the readers differ in; every form is valid JSON.
struct JsonStyle {
  std::string_view short_escapes;  // the characters written "\X" (the rest below 0x20 "\u00NN")
  bool script_safe;                // "<", ">", "&", U+2028 and U+2029 as "\uNNNN" too
  std::string_view ill_formed;     // what stands for an ill-formed subpart
};

// The request datagram's: safe inside a script or markup, ill-formed bytes as the escape of
// U+FFFD.
inline constexpr JsonStyle kWireJson{"\"\\\n\r\t", true, "\\ufffd"};
// The event log's: every short escape, ill-formed bytes as the character U+FFFD itself.
inline constexpr JsonStyle kLogJson{"\"\\\b\f\n\r\t", false, "\xEF\xBF\xBD"};

// The policy of escape() for a JSON string in `style`, which is fixed when compiled so that
// its tests fold away.
template <const JsonStyle& style>
struct JsonPolicy {
  [[nodiscard]] constexpr bool passes(unsigned char c) const noexcept {
    return c >= 0x20 && c != '"' && c != '\\' &&
           !(style.script_safe && (c == '<' || c == '>' || c == '&'));
  }

  [[nodiscard]] constexpr Replacement operator()(std::string_view,
                                                 const utf8::Sequence& c) const noexcept {
    if (!c.valid) {
      return style.ill_formed;
    }
    const char32_t code_point = c.code_point;
    if (const Replacement escape = short_escape(code_point, style.short_escapes); !escape.keeps()) {
      return escape;
    }
    if (code_point < 0x20) {
      return Replacement{}.hex("\\u00", code_point, 2);
    }
    const bool unsafe_in_script = code_point == '<' || code_point == '>' || code_point == '&' ||
                                  code_point == 0x2028 || code_point == 0x2029;
    return style.script_safe && unsafe_in_script ? Replacement{}.hex("\\u", code_point, 4)
                                                 : Replacement{};
  }
};

// The inside of a JSON string (no quotes) for `text` in `style`.
template <const JsonStyle& style, class Out>
void append_json(Out& out, std::string_view text) {
  escape(out, text, JsonPolicy<style>{});
}

// The forms of text shown to a person that the readers differ in. Every style writes the
// ASCII controls (and DEL) it does not keep as "\xNN", so no text can move the cursor or send
// a control sequence.
struct VisibleStyle {
  bool keep_tab;
  bool keep_line_feed;
  bool ill_formed_as_hex;  // each ill-formed byte as "\xNN" (else U+FFFD in its place)
  bool escape_c1;          // U+0080 to U+009F as "\u00NN"
  bool double_backslash;   // "\" as "\\", so that every escape reads back
};

// The event log's text layout and keys: one line.
inline constexpr VisibleStyle kLogLine{true, false, false, false, false};
// The event log's happy layout, whose message and logger name may hold line feeds.
inline constexpr VisibleStyle kLogLines{true, true, false, false, false};
// What the client writes to a terminal: every byte it cannot show as "\xNN".
inline constexpr VisibleStyle kTerminal{false, false, true, true, true};

// The policy of escape() for text shown in `style`, fixed when compiled like JsonPolicy's.
template <const VisibleStyle& style>
struct VisiblePolicy {
  [[nodiscard]] constexpr bool passes(unsigned char c) const noexcept {
    if (c >= 0x20 && c < 0x7F) {
      return c != '\\' || !style.double_backslash;
    }
    return (c == '\t' && style.keep_tab) || (c == '\n' && style.keep_line_feed);
  }

  [[nodiscard]] constexpr Replacement operator()(std::string_view bytes,
                                                 const utf8::Sequence& c) const noexcept {
    if (!c.valid) {
      return style.ill_formed_as_hex ? hex_bytes(bytes) : Replacement("\xEF\xBF\xBD"sv);
    }
    const char32_t code_point = c.code_point;
    if (code_point < 0x80 && passes(static_cast<unsigned char>(code_point))) {
      return {};
    }
    if (code_point < 0x20 || code_point == 0x7F) {
      return Replacement{}.hex("\\x", code_point, 2);
    }
    if (style.escape_c1 && code_point >= 0x80 && code_point <= 0x9F) {
      return Replacement{}.hex("\\u00", code_point, 2);
    }
    if (style.double_backslash && code_point == '\\') {
      return "\\\\"sv;
    }
    return {};
  }
};

// `text` as `style` shows it.
template <const VisibleStyle& style, class Out>
void append_visible(Out& out, std::string_view text) {
  escape(out, text, VisiblePolicy<style>{});
}

// `value` in double quotes as an option's message shows it: the C escapes (\" \\ \a \b \f \n
// \r \t \v), other controls and ill-formed bytes as "\xNN", and characters that would be
// invisible or move the cursor (C1 controls, space separators but the blank, line and
// paragraph separators, format characters) as "\uNNNN" or "\UNNNNNNNN".
[[nodiscard]] std::string quote_option_value(std::string_view value);

}  // namespace circle::text
