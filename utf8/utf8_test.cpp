#include "utf8/utf8.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace circle::utf8 {
namespace {

struct Case {
  std::string_view bytes;
  Sequence expected;
};

TEST(Utf8, ReadsCharactersAndMaximalIllFormedSubparts) {
  const Case cases[] = {
      {"a", {1, true, U'a'}},
      {"\xC3\xA9z", {2, true, U'\u00E9'}},
      {"\xE2\x80\xA8", {3, true, U'\u2028'}},
      {"\xF0\x9F\x98\x80", {4, true, U'\U0001F600'}},
      {"\xF4\x8F\xBF\xBF", {4, true, U'\U0010FFFF'}},
      {"\x80", {1, false, 0}},              // a continuation byte alone
      {"\xC0\x80", {1, false, 0}},          // overlong: C0 never starts a character
      {"\xE0\x80\x80", {1, false, 0}},      // overlong three-byte form
      {"\xED\xA0\x80", {1, false, 0}},      // a surrogate
      {"\xF4\x90\x80\x80", {1, false, 0}},  // beyond U+10FFFF
      {"\xF5\x80", {1, false, 0}},
      {"\xE2\x82", {2, false, 0}},   // cut at the end
      {"\xE2\x82z", {2, false, 0}},  // cut by another character
      {"\xF0\x9F\x98", {3, false, 0}},
  };
  for (const Case& c : cases) {
    const Sequence got = next(c.bytes);
    EXPECT_EQ(got.length, c.expected.length) << testing::PrintToString(c.bytes);
    EXPECT_EQ(got.valid, c.expected.valid) << testing::PrintToString(c.bytes);
    EXPECT_EQ(got.code_point, c.expected.code_point) << testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace circle::utf8
