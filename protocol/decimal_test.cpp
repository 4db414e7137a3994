/*
 * Checks the decimal text of 64-bit integers in both directions, along with the wording used when
 * reading fails. A table of texts goes through parse_int64, hand-picked statuses go straight to
 * describe_decimal_failure, and values go through format_int64 and back through parse_int64. The
 * tests share only the two range limits, so their order does not matter.
 */
#include "protocol/decimal.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>

namespace circle::protocol {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

struct ParseCase {
  std::string text;
  std::int64_t value;
  DecimalStatus status;
};

TEST(ParseInt64, FollowsTheSignDigitsAndSaturationRule) {
  using enum text::DecimalStatus;  // the enum itself: clang 14 takes no alias here
  // Leading zeros show that length alone is not overflow, and the overlong digits ending in "x"
  // show that a bad character outranks out_of_range. The explicit length 2 keeps the NUL in the
  // text.
  const ParseCase cases[] = {
      {"0", 0, ok},
      {"42", 42, ok},
      {"+42", 42, ok},
      {"-42", -42, ok},
      {"-0", 0, ok},
      {"+0007", 7, ok},
      {"9223372036854775807", kMax, ok},
      {"-9223372036854775808", kMin, ok},
      {"+000000000000000000009223372036854775807", kMax, ok},
      {"9223372036854775808", kMax, out_of_range},
      {"-9223372036854775809", kMin, out_of_range},
      {"+99999999999999999999999999", kMax, out_of_range},
      {"-99999999999999999999999999", kMin, out_of_range},
      {"", 0, not_a_number},
      {"+", 0, not_a_number},
      {"-", 0, not_a_number},
      {"+-1", 0, not_a_number},
      {"--1", 0, not_a_number},
      {" 1", 0, not_a_number},
      {"1 ", 0, not_a_number},
      {"1\n", 0, not_a_number},
      {"12a", 0, not_a_number},
      {"0x10", 0, not_a_number},
      {"1.0", 0, not_a_number},
      {"99999999999999999999x", 0, not_a_number},
      {std::string("1\0", 2), 0, not_a_number},
  };
  for (const ParseCase& c : cases) {
    const DecimalValue parsed = parse_int64(c.text);
    EXPECT_EQ(parsed.value, c.value) << '"' << c.text << '"';
    // The value cannot tell an exact limit from a saturated one: "9223372036854775807" and
    // "9223372036854775808" both give kMax, and only the status differs.
    EXPECT_EQ(parsed.status, c.status) << '"' << c.text << '"';
  }
}

TEST(DescribeDecimalFailure, QuotesTheTextAndCutsLongOnes) {
  EXPECT_EQ(describe_decimal_failure("x", DecimalStatus::not_a_number), R"(invalid integer "x")");
  EXPECT_EQ(describe_decimal_failure("99999999999999999999", DecimalStatus::out_of_range),
            R"(integer "99999999999999999999" out of range)");
  const std::string long_text(1000, 'a');
  const std::string description = describe_decimal_failure(long_text, DecimalStatus::not_a_number);
  // 16 bytes of "invalid integer ", two quotes, 32 kept bytes and "..." make 53.
  EXPECT_LT(description.size(), 64U);
  EXPECT_EQ(description.rfind("...\""), description.size() - 4);
  // 31 ASCII bytes and then two-byte characters: the cut falls before the one it would split.
  EXPECT_EQ(describe_decimal_failure(std::string(31, '1') + "ééé", DecimalStatus::not_a_number),
            "invalid integer \"" + std::string(31, '1') + "...\"");
}

TEST(FormatInt64, WritesEveryValueSoThatParsingGivesItBack) {
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "0"}, {7, "7"}, {-1, "-1"}, {kMax, "9223372036854775807"}, {kMin, "-9223372036854775808"},
  };
  for (const auto& [value, text] : cases) {
    // kMin needs 20 characters, so it fills this buffer to the last byte.
    std::array<char, kMaxInt64Chars> out{};
    EXPECT_EQ(format_int64(value, out), text);
    EXPECT_EQ(parse_int64(text).value, value);
  }
}

}  // namespace
}  // namespace circle::protocol
