#include "server/area.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>

#include "protocol/datagram.hpp"

namespace circle::server {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(CircleArea, ConvertsDifferencesToNearestDouble) {
  // 2^53 + 1 has no double; it converts to 2^53 (ties to even), not to 2^53 + 2.
  constexpr double two53 = 9007199254740992.0;
  EXPECT_EQ(circle_area({(std::int64_t{1} << 53) + 1, 0}, {0, 0}),
            two53 * two53 * 3.141592653589793);
  EXPECT_EQ(circle_area({kMin, kMin}, {kMin, kMin}), 0);
}

// Each square and the sum is rounded on its own. Here both squares are inexact, so a build that
// fused a square and the sum into one multiply-add would round once instead of twice and answer
// 975413447151665792.000000.
TEST(CircleArea, RoundsEverySquareAndTheSum) {
  std::array<char, protocol::kMaxAnswerChars> out{};
  EXPECT_EQ(protocol::format_answer(0, circle_area({0, 0}, {478230860, 285970257}), out),
            "0,975413447151665536.000000");
}

}  // namespace
}  // namespace circle::server
