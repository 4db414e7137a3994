#include "client/terminal.hpp"

#include <cerrno>
#include <cstddef>

#include "result/system_failure.hpp"
#include "text/decimal.hpp"
#include "text/escape.hpp"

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
    } else if (!text::is_digit(c)) {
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
    // The kept digits decide the value: a number with more than kDigitsKept of them is beyond
    // the range whichever they are.
    const auto decimal = text::read_int64((negative_ ? "-" : "") + significant_);
    read.value = decimal.value;
    if (decimal.status == text::DecimalStatus::out_of_range) {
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
  const int code = errno;
  return system_failure("standard input could not be read", code);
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
  std::string shown;
  shown.reserve(text.size());
  text::append_visible<text::kTerminal>(shown, text);
  return shown;
}

Status write_line(std::FILE* out, std::string_view line) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line).push_back('\n');
  if (std::fwrite(whole.data(), 1, whole.size(), out) != whole.size() || std::fflush(out) != 0) {
    const int code = errno;
    return system_failure("standard output could not be written", code);
  }
  return {};
}

}  // namespace circle::client
