#include "client/terminal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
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
      return std::to_string(read->value);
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

TEST(ReadNumber, TakesWhatTheSystemScannerTakes) {
  const ReadCase cases[] = {
      {"+7 007 -0", {"7", "7", "0", "end"}},
      {" \t\r\n\v\f12\n\n-3", {"12", "-3", "end"}},
      {"99999999999999999999 -99999999999999999999",
       {std::to_string(std::numeric_limits<std::int64_t>::max()),
        std::to_string(std::numeric_limits<std::int64_t>::min()), "end"}},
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

TEST(ReadNumber, JunkIsNamedAndTheRestOfItsLineDropped) {
  const ReadCase cases[] = {
      // The 1 is read; the full stop stops the next read, which drops " 2" with it.
      {"1.5 2\n3", {"1", R"(junk: expected an integer, got ".5")", "3", "end"}},
      {"0x10 4\n5 6", {"0", R"(junk: expected an integer, got "x10")", "5", "6", "end"}},
      {"abc", {R"(junk: expected an integer, got "abc")", "end"}},
      {"+x\n1", {R"(junk: expected an integer, got "x")", "1", "end"}},
      {"- 5\n6", {"junk: expected an integer, got a sign without digits", "6", "end"}},
      {"-", {"junk: expected an integer, got a sign without digits", "end"}},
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
