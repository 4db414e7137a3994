// The client's conversation with the person at the terminal: the two prompts, reading the
// numbers they type, and writing whole lines to standard output, which the event log shares.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "result/result.hpp"

namespace circle::client {

// Asks for the circle's centre.
inline constexpr std::string_view kCentrePrompt = "Введите центр окружности(в формате x y)";
// Asks for a point on the circle.
inline constexpr std::string_view kPointPrompt = "Введите точку на окружности (в формате x y)";

// What reading one number from the input gave, when the input could be read.
struct NumberRead {
  enum class Kind : std::uint8_t {
    number,  // `value` holds the number
    end,     // the input is at its end
    junk,    // a token that is not an integer: `junk` describes what was found
  };
  Kind kind = Kind::end;
  std::int64_t value = 0;
  std::string junk;
  // A number beyond the signed 64-bit range: `value` is the nearer limit and `typed` the
  // token as it was typed (shortened when long).
  bool out_of_range = false;
  std::string typed;
};

// Reads one whitespace-separated token from `in` and takes it as a signed decimal integer:
// an optional "+" or "-" and digits, leading zeros changing nothing (007 is 7), a number
// beyond the 64-bit range the nearer limit. The white space after the token stays unread.
// A token that is anything else ("1.5", "0x10", "abc", "-") is junk as a whole: it is
// described as `expected an integer, got "..."` (shortened when long) and the rest of its
// line is discarded, so that the next read starts on a fresh line. Fails, with the system's
// error, only when the input cannot be read at all.
[[nodiscard]] Result<NumberRead> read_number(std::FILE* in);

// `text` as a terminal should show it, so that bytes from the network cannot control the
// terminal: each C0 control character (U+0000 to U+001F) and DEL becomes "\xNN" (ESC is
// "\x1b"), each C1 control character (U+0080 to U+009F) "\u00NN", each byte that is not part
// of well-formed UTF-8 "\xNN", and the backslash "\\", so that every escape reads one way
// only. Every other character is copied.
[[nodiscard]] std::string shown_on_terminal(std::string_view text);

// Writes `line` and a line feed to `out` as one piece and flushes it at once, so the line is
// visible before input is awaited and never mixes with an event log entry.
[[nodiscard]] Status write_line(std::FILE* out, std::string_view line);

}  // namespace circle::client
