#include "client/terminal.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstddef>

#include "result/system_failure.hpp"
#include "text/escape.hpp"

namespace circle::client {
namespace {

// How much of an unreadable token the event log shows.
constexpr std::size_t kShownTokenBytes = 32;

bool is_space(int c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Consumes the token that stopped a read and the rest of its line; returns the description.
std::string skip_junk(std::FILE* in) {
  std::string token;
  bool shortened = false;
  int c = std::fgetc(in);
  for (; c != EOF && !is_space(c); c = std::fgetc(in)) {
    if (token.size() < kShownTokenBytes) {
      token.push_back(static_cast<char>(c));
    } else {
      shortened = true;
    }
  }
  while (c != EOF && c != '\n') {
    c = std::fgetc(in);
  }
  if (token.empty()) {
    // Only a sign, which the read consumed, stops it before white space or the end.
    return "expected an integer, got a sign without digits";
  }
  return "expected an integer, got \"" + token + (shortened ? "...\"" : "\"");
}

}  // namespace

Result<NumberRead> read_number(std::FILE* in) {
  std::int64_t value = 0;
  const int count = std::fscanf(in, "%" SCNd64, &value);
  if (count == 1) {
    return NumberRead{NumberRead::Kind::number, value, {}};
  }
  if (count == EOF) {
    if (std::ferror(in) != 0) {
      const int code = errno;
      return system_failure("standard input could not be read", code);
    }
    return NumberRead{NumberRead::Kind::end, 0, {}};
  }
  return NumberRead{NumberRead::Kind::junk, 0, skip_junk(in)};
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
