#include "text/figures.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace circle::text {
namespace {

TEST(Figures, CountsInGroupsOfThreeDigits) {
  const struct {
    std::uint64_t value;
    const char* shown;
  } cases[] = {{0, "0"},
               {999, "999"},
               {1000, "1 000"},
               {1204, "1 204"},
               {123456789, "123 456 789"},
               {18446744073709551615U, "18 446 744 073 709 551 615"}};
  for (const auto& c : cases) {
    std::string out;
    append_grouped(out, c.value);
    EXPECT_EQ(out, c.shown);
  }
}

TEST(Figures, RatesNeverRoundAnEventAway) {
  const struct {
    std::uint64_t count;
    double seconds;
    const char* shown;
  } cases[] = {
      {0, 5, "0"},
      {1, 5, "0.2"},
      {20, 5, "4"},
      {1, 60, "0.017"},
      {49, 60, "0.82"},
      {50, 5, "10"},
      {17000, 5, "3 400"},
      {7, 0, "0"},
      {18446744073709551615U, 1, "18 446 744 073 709 551 615"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_rate(out, c.count, c.seconds);
    EXPECT_EQ(out, c.shown) << c.count << " in " << c.seconds;
  }
}

}  // namespace
}  // namespace circle::text
