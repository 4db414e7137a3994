#include "client/terminal.hpp"

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <limits>
#include <system_error>

#include "utf8/utf8.hpp"

namespace circle::client {
namespace {

// How much of a token the event log shows.
constexpr std::size_t kShownTokenBytes = 32;

// The most significant digits a number in the 64-bit range has, and one more.
constexpr std::size_t kDigitsKept = 20;

bool is_space(int c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One token as it is read, character by character: the part the log shows, and whether it
// has the form of an integer with the digits its value depends on. A token can be any
// length, so neither keeps more than it needs.
class Token {
 public:
  void take(char c) {
    if (shown_.size() < kShownTokenBytes) {
      shown_.push_back(c);
    } else {
      shortened_ = true;
    }
    const bool first = length_++ == 0;
    if (first && (c == '+' || c == '-')) {
      negative_ = c == '-';
    } else if (c < '0' || c > '9') {
      integer_ = false;
    } else {
      has_digit_ = true;
      if ((c != '0' || !significant_.empty()) && significant_.size() < kDigitsKept) {
        significant_.push_back(c);
      }
    }
  }

  // The token as the log shows it: as typed, shortened when long.
  [[nodiscard]] std::string shown() const { return "\"" + shown_ + (shortened_ ? "...\"" : "\""); }

  [[nodiscard]] bool empty() const noexcept { return length_ == 0; }
  [[nodiscard]] bool integer() const noexcept { return integer_ && has_digit_; }

  // The integer's value, the nearer limit when it is out of range.
  [[nodiscard]] NumberRead number() const {
    NumberRead read;
    read.kind = NumberRead::Kind::number;
    if (significant_.empty()) {
      return read;  // zeros alone, with or without a sign
    }
    const std::string text = (negative_ ? "-" : "") + significant_;
    if (std::from_chars(text.data(), text.data() + text.size(), read.value).ec ==
        std::errc::result_out_of_range) {
      read.value = negative_ ? std::numeric_limits<std::int64_t>::min()
                             : std::numeric_limits<std::int64_t>::max();
      read.out_of_range = true;
      read.typed = shown_ + (shortened_ ? "..." : "");
    }
    return read;
  }

 private:
  std::string shown_;
  bool shortened_ = false;
  std::size_t length_ = 0;
  bool negative_ = false;
  bool integer_ = true;
  bool has_digit_ = false;
  std::string significant_;  // the digits after the leading zeros, at most kDigitsKept
};

Error unreadable() {
  return Error(ErrorKind::system, "standard input could not be read", errno);
}

}  // namespace

Result<NumberRead> read_number(std::FILE* in) {
  int c = std::fgetc(in);
  while (is_space(c)) {
    c = std::fgetc(in);
  }
  Token token;
  for (; c != EOF && !is_space(c); c = std::fgetc(in)) {
    token.take(static_cast<char>(c));
  }
  if (c == EOF && std::ferror(in) != 0) {
    return unreadable();
  }
  if (token.integer()) {
    if (c != EOF) {
      // The white space after a number belongs to what follows, as it does for the system's
      // formatted input.
      static_cast<void>(std::ungetc(c, in));
    }
    return token.number();
  }
  if (token.empty()) {
    return NumberRead{};  // Kind::end
  }
  while (c != EOF && c != '\n') {
    c = std::fgetc(in);
  }
  if (c == EOF && std::ferror(in) != 0) {
    return unreadable();
  }
  NumberRead junk;
  junk.kind = NumberRead::Kind::junk;
  junk.junk = "expected an integer, got " + token.shown();
  return junk;
}

std::string shown_on_terminal(std::string_view text) {
  constexpr char kHex[] = "0123456789abcdef";
  const auto escape = [&](std::string& out, std::string_view prefix, unsigned value) {
    out.append(prefix).push_back(kHex[(value >> 4U) & 0xFU]);
    out.push_back(kHex[value & 0xFU]);
  };
  std::string shown;
  shown.reserve(text.size());
  while (!text.empty()) {
    const utf8::Sequence character = utf8::next(text);
    const char32_t code_point = character.code_point;
    if (!character.valid) {
      for (const char byte : text.substr(0, character.length)) {
        escape(shown, "\\x", static_cast<unsigned char>(byte));
      }
    } else if (code_point < 0x20 || code_point == 0x7F) {
      escape(shown, "\\x", code_point);
    } else if (code_point >= 0x80 && code_point <= 0x9F) {
      escape(shown, "\\u00", code_point);
    } else if (code_point == '\\') {
      shown.append("\\\\");
    } else {
      shown.append(text.substr(0, character.length));
    }
    text.remove_prefix(character.length);
  }
  return shown;
}

Status write_line(std::FILE* out, std::string_view line) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line).push_back('\n');
  if (std::fwrite(whole.data(), 1, whole.size(), out) != whole.size() || std::fflush(out) != 0) {
    return Error(ErrorKind::system, "standard output could not be written", errno);
  }
  return {};
}

}  // namespace circle::client
