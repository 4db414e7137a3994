/*
 * Checks that read_digits reads a whole text as a number in the given base, refusing signs, blanks
 * and empty input, and that trim removes just the blanks it is handed.
 */
#include "text/decimal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

#include "text/trim.hpp"

namespace circle::text {
namespace {

TEST(ReadDigits, DigitsAloneInTheBaseAndTheRange) {
  struct Case {
    std::string_view text;
    int base;
    DecimalStatus status;
    std::uint16_t value;
  };
  // 65535 is the largest uint16_t, so 65536 is the first out_of_range case, and the value expected
  // there is that maximum, not a wrapped 0. A bad digit gives 0, even after the good digit in
  // "fg".
  const Case cases[] = {
      {"0", 10, DecimalStatus::ok, 0},
      {"007", 10, DecimalStatus::ok, 7},
      {"65535", 10, DecimalStatus::ok, 65535},
      {"65536", 10, DecimalStatus::out_of_range, 65535},
      {"99999999999999999999999", 10, DecimalStatus::out_of_range, 65535},
      {"fF", 16, DecimalStatus::ok, 255},
      {"fg", 16, DecimalStatus::not_a_number, 0},
      {"12", 2, DecimalStatus::not_a_number, 0},
      {"", 10, DecimalStatus::not_a_number, 0},
      {"+1", 10, DecimalStatus::not_a_number, 0},
      {"-1", 10, DecimalStatus::not_a_number, 0},
      {" 1", 10, DecimalStatus::not_a_number, 0},
      {"1 ", 10, DecimalStatus::not_a_number, 0},
      {"a", 10, DecimalStatus::not_a_number, 0},
  };
  for (const Case& c : cases) {
    const auto read = read_digits<std::uint16_t>(c.text, c.base);
    EXPECT_EQ(read.status, c.status) << c.text;
    EXPECT_EQ(read.value, c.value) << c.text;
  }
}

TEST(Trim, OnlyTheGivenBlanksAtEitherEnd) {
  EXPECT_EQ(trim(" \t a b \n", " \t\n"), "a b");
  // The tab is not among the blanks passed, so it stays.
  EXPECT_EQ(trim("\ta\t", " "), "\ta\t");
  EXPECT_EQ(trim("   ", " "), "");
  EXPECT_EQ(trim("", " "), "");
}

}  // namespace
}  // namespace circle::text
