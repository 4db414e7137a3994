#include "client/terminal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace circle::client {
namespace {

using Kind = NumberRead::Kind;

struct FileCloser {
  void operator()(std::FILE* file) const noexcept { static_cast<void>(std::fclose(file)); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File input(const std::string& text) {
  File file(std::tmpfile());
  EXPECT_NE(file, nullptr);
  EXPECT_EQ(std::fwrite(text.data(), 1, text.size(), file.get()), text.size());
  std::rewind(file.get());
  return file;
}

// One read as the table writes it: a number, "end", the junk description, or the failure.
std::string show(const Result<NumberRead>& read) {
  if (!read) {
    return "failed: " + read.error().description();
  }
  switch (read->kind) {
    case Kind::number:
      return read->out_of_range ? std::to_string(read->value) + " out of range: " + read->typed
                                : std::to_string(read->value);
    case Kind::end:
      return "end";
    case Kind::junk:
      return "junk: " + read->junk;
  }
  return "?";
}

struct ReadCase {
  std::string text;
  std::vector<std::string> reads;  // until the first "end"
};

TEST(ReadNumber, TakesSignedDecimalIntegersToTheNearerLimit) {
  const ReadCase cases[] = {
      {"+7 007 -0", {"7", "7", "0", "end"}},
      {" \t\r\n\v\f12\n\n-3", {"12", "-3", "end"}},
      // The limits themselves are in range; one beyond, and any length beyond, is not.
      {"9223372036854775807 -9223372036854775808 0009223372036854775807",
       {"9223372036854775807", "-9223372036854775808", "9223372036854775807", "end"}},
      {"9223372036854775808 -9223372036854775809",
       {"9223372036854775807 out of range: 9223372036854775808",
        "-9223372036854775808 out of range: -9223372036854775809", "end"}},
      {"99999999999999999999 +" + std::string(40, '9'),
       {"9223372036854775807 out of range: 99999999999999999999",
        "9223372036854775807 out of range: +" + std::string(31, '9') + "...", "end"}},
      {std::string(40, '0') + "12", {"12", "end"}},
      {"", {"end"}},
      {"  \n ", {"end"}},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.text);
    const File in = input(c.text);
    for (const std::string& expected : c.reads) {
      EXPECT_EQ(show(read_number(in.get())), expected);
    }
  }
}

TEST(ReadNumber, JunkIsNamedAsTypedAndTheRestOfItsLineDropped) {
  const ReadCase cases[] = {
      {"1.5 2\n3", {R"(junk: expected an integer, got "1.5")", "3", "end"}},
      {"0x10 4\n5 6", {R"(junk: expected an integer, got "0x10")", "5", "6", "end"}},
      {"12abc\n1", {R"(junk: expected an integer, got "12abc")", "1", "end"}},
      {"abc", {R"(junk: expected an integer, got "abc")", "end"}},
      {"+x\n1", {R"(junk: expected an integer, got "+x")", "1", "end"}},
      {"- 5\n6", {R"(junk: expected an integer, got "-")", "6", "end"}},
      {"--5 +-5\n", {R"(junk: expected an integer, got "--5")", "end"}},
      {"-", {R"(junk: expected an integer, got "-")", "end"}},
      // The line end that ends a token is the end of its line: the next line is read.
      {"x\n7", {R"(junk: expected an integer, got "x")", "7", "end"}},
      {std::string(40, 'z') + " 1\n2",
       {"junk: expected an integer, got \"" + std::string(32, 'z') + "...\"", "2", "end"}},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.text);
    const File in = input(c.text);
    for (const std::string& expected : c.reads) {
      EXPECT_EQ(show(read_number(in.get())), expected);
    }
  }
}

TEST(ShownOnTerminal, ControlCharactersAndBrokenUtf8BecomeVisibleEscapes) {
  using namespace std::string_literals;
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"78.539816", "78.539816"},
      {"", ""},
      {"\x1b[31mred\x1b[0m", R"(\x1b[31mred\x1b[0m)"},  // a colour (CSI)
      {"\x1b]0;owned\x07", R"(\x1b]0;owned\x07)"},      // a window title (OSC), ended by BEL
      {"\x00\t\n\r\x1f"s, R"(\x00\x09\x0a\x0d\x1f)"},   // every C0 character, NUL included
      {"\x7f", R"(\x7f)"},
      {"\xc2\x80\xc2\x9b\xc2\x9f", R"(\u0080\u009b\u009f)"},  // C1 characters, CSI among them
      {"\xc2\xa0", "\xc2\xa0"},  // U+00A0, the first character after C1, is no control
      {"\x9b", R"(\x9b)"},       // a lone C1 byte is no UTF-8
      {"\xff", R"(\xff)"},
      {"\xe2\x82", R"(\xe2\x82)"},          // a cut sequence
      {"\xc0\x80", R"(\xc0\x80)"},          // an overlong NUL
      {"\xed\xa0\x80", R"(\xed\xa0\x80)"},  // a surrogate
      {"Площадь π≈3 😀", "Площадь π≈3 😀"},
      {R"(a\x1b)", R"(a\\x1b)"},  // a backslash cannot pass for an escape
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(shown_on_terminal(c.text), c.shown);
  }
}

TEST(WriteLine, WritesTheLineAndItsEnd) {
  const File out(std::tmpfile());
  ASSERT_TRUE(write_line(out.get(), kCentrePrompt));
  ASSERT_TRUE(write_line(out.get(), ""));
  std::rewind(out.get());
  std::string written(256, '\0');
  written.resize(std::fread(written.data(), 1, written.size(), out.get()));
  EXPECT_EQ(written, "Введите центр окружности(в формате x y)\n\n");
}

}  // namespace
}  // namespace circle::client
