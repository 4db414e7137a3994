#include "text/escape.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace circle::text {
namespace {

template <const JsonStyle& style>
std::string json(std::string_view in) {
  std::string out;
  append_json<style>(out, in);
  return out;
}

template <const VisibleStyle& style>
std::string visible(std::string_view in) {
  std::string out;
  append_visible<style>(out, in);
  return out;
}

// The same awkward input through each reader's policy: where the policies differ is what a
// merge of two of them would break.
TEST(Escape, EachPolicyWritesItsOwnForms) {
  // A quote, a backslash, a tab, a line feed, a backspace, DEL, "<", a C1 control (U+0085),
  // the line separator U+2028, a format character (U+200B), a character beyond the BMP
  // (U+E0001, hidden) and a cut sequence.
  const std::string_view input =
      "\"\\\t\n\b\x7F<\xC2\x85\xE2\x80\xA8\xE2\x80\x8B\xF3\xA0\x80\x81\xE2\x82";
  struct Case {
    const char* name;
    std::string (*escaped)(std::string_view);
    std::string_view expected;
  };
  const Case cases[] = {
      {"wire json", json<kWireJson>,
       "\\\"\\\\\\t\\n\\u0008\x7F\\u003c\xC2\x85\\u2028\xE2\x80\x8B\xF3\xA0\x80\x81\\ufffd"},
      {"log json", json<kLogJson>,
       "\\\"\\\\\\t\\n\\b\x7F<\xC2\x85\xE2\x80\xA8\xE2\x80\x8B\xF3\xA0\x80\x81\xEF\xBF\xBD"},
      {"log line", visible<kLogLine>,
       "\"\\\t\\x0a\\x08\\x7f<\xC2\x85\xE2\x80\xA8\xE2\x80\x8B\xF3\xA0\x80\x81\xEF\xBF\xBD"},
      {"log lines", visible<kLogLines>,
       "\"\\\t\n\\x08\\x7f<\xC2\x85\xE2\x80\xA8\xE2\x80\x8B\xF3\xA0\x80\x81\xEF\xBF\xBD"},
      {"terminal", visible<kTerminal>,
       "\"\\\\\\x09\\x0a\\x08\\x7f<\\u0085\xE2\x80\xA8\xE2\x80\x8B\xF3\xA0\x80\x81\\xe2\\x82"},
      {"option value", quote_option_value,
       "\"\\\"\\\\\\t\\n\\b\\x7f<\\u0085\\u2028\\u200b\\U000e0001\\xe2\\x82\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.escaped(input), c.expected) << c.name;
  }
}

TEST(Escape, KeptTextPassesWholeAndEmptyStaysEmpty) {
  std::string out = "x";
  append_visible<kTerminal>(out, "");
  append_json<kWireJson>(out, "plain \xC3\xA9t\xC3\xA9");
  EXPECT_EQ(out, "xplain \xC3\xA9t\xC3\xA9");
  EXPECT_EQ(quote_option_value(""), "\"\"");
}

}  // namespace
}  // namespace circle::text
