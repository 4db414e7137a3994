#include "protocol/datagram.hpp"

#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace circle::protocol {
namespace {

constexpr double kPi = 3.141592653589793;

TEST(Registration, OnlyTheExactFourBytesRegister) {
  EXPECT_TRUE(is_registration("conn"));
  for (const std::string payload :
       {"conn\n", "Conn", "CONN", "connconn", " conn", "conn ", "con", "", "xconn"}) {
    EXPECT_FALSE(is_registration(payload)) << '"' << payload << '"';
  }
  EXPECT_FALSE(is_registration(std::string("conn\0", 5)));
}

TEST(Registration, ReplyIsThePlainClientNumber) {
  std::array<char, kMaxInt64Chars> out{};
  EXPECT_EQ(format_registration_reply(0, out), "0");
  EXPECT_EQ(format_registration_reply(std::numeric_limits<std::int64_t>::max(), out),
            "9223372036854775807");
}

struct AnswerCase {
  std::int64_t request_number;
  double area;
  std::string text;
};

TEST(FormatAnswer, RoundsTheExactValueToSixDecimalsTiesToEven) {
  const AnswerCase cases[] = {
      {0, 25 * kPi, "0,78.539816"},
      {2, 0.0, "2,0.000000"},
      {2, kPi, "2,3.141593"},
      // The area of a difference of -2^63 in one coordinate: 39 digits, all of them exact.
      {0, std::ldexp(kPi, 126), "0,267257146016241676546777306890156113920.000000"},
      // Exact binary ties at the seventh decimal: to even, down and up.
      {1, 1.0 / 128, "1,0.007812"},
      {1, 3.0 / 128, "1,0.023438"},
      // 5e-7 is stored a little below the tie, so it rounds down, not up.
      {1, 5e-7, "1,0.000000"},
      {-1, 1e6, "-1,1000000.000000"},
  };
  for (const AnswerCase& c : cases) {
    std::array<char, kMaxAnswerChars> out{};
    EXPECT_EQ(format_answer(c.request_number, c.area, out), c.text);
  }
}

TEST(FormatAnswer, LongestAnswerFillsTheBufferExactly) {
  // The largest area the server can compute, both differences -2^63, for the lowest number.
  std::array<char, kMaxAnswerChars> out{};
  const std::string_view text =
      format_answer(std::numeric_limits<std::int64_t>::min(), std::ldexp(kPi, 127), out);
  EXPECT_EQ(text, "-9223372036854775808,534514292032483353093554613780312227840.000000");
  EXPECT_EQ(text.size(), kMaxAnswerChars);
}

// Areas below 2^52 are formatted by integer arithmetic; it must agree with the general
// fixed-point conversion everywhere: around every power of two (where the exponent changes),
// at ties of the seventh decimal, at the smallest numbers, and at random values.
TEST(FormatAnswer, AgreesWithTheGeneralConversion) {
  std::vector<double> areas = {std::numeric_limits<double>::denorm_min(),
                               std::numeric_limits<double>::min(),
                               4.9999999999999996e-7,
                               5e-7,
                               5.000000000000001e-7,
                               0.9999995,
                               0.99999949999999999,
                               std::nextafter(std::ldexp(1.0, 52), 0.0)};
  for (int exponent = -60; exponent <= 53; ++exponent) {
    const double power = std::ldexp(1.0, exponent);
    areas.insert(areas.end(), {std::nextafter(power, 0.0), power, std::nextafter(power, 1e300)});
  }
  for (int k = 0; k < 2000; ++k) {
    areas.push_back((2 * k + 1) / 2e6);  // near the ties between two six-decimal values
  }
  std::mt19937_64 random(20261220);
  std::uniform_real_distribution<double> exponent(-30.0, 52.0);
  for (int i = 0; i < 100000; ++i) {
    areas.push_back(std::exp2(exponent(random)));
  }
  for (const double area : areas) {
    std::array<char, kMaxAnswerChars> out{};
    std::array<char, kMaxAnswerChars> expected{};
    char* const end = std::to_chars(expected.data(), expected.data() + expected.size(), area,
                                    std::chars_format::fixed, 6)
                          .ptr;
    ASSERT_EQ(format_answer(0, area, out).substr(2),
              std::string_view(expected.data(), static_cast<std::size_t>(end - expected.data())))
        << std::hexfloat << area;
  }
}

struct NoticeCase {
  std::string client_text;
  std::size_t limit;  // the length of the request that caused the notice
  std::string notice;
};

TEST(UnknownClientNotice, NamesTheClientTextWithinTheRequestAndTheReceiveLimit) {
  const std::string longest(110, '7');  // 18 + 110: exactly the receive limit
  const NoticeCase cases[] = {
      {"0", 95, "-1,unknown client 0"},
      {"", 95, "-1,unknown client "},
      {"+01 x\"", 100, "-1,unknown client +01 x\""},  // as the request carried it, unescaped
      {longest, 500, "-1,unknown client " + longest},
      {longest + "8", 500, "-1,unknown client " + longest},
      {"12345", 20, "-1,unknown client 12"},
      {"0", 2, "-1"},
  };
  for (const NoticeCase& c : cases) {
    SCOPED_TRACE(c.client_text);
    std::array<char, kReceiveLimit> out{};
    const std::string_view notice = format_unknown_client_notice(c.client_text, c.limit, out);
    EXPECT_EQ(notice, c.notice);
    EXPECT_LE(notice.size(), kReceiveLimit);
  }
}

TEST(UnknownClientNotice, IsToldApartFromAnswersBySplitParts) {
  EXPECT_EQ(unknown_client_named(-1, "unknown client 0"), "0");
  EXPECT_EQ(unknown_client_named(-1, "unknown client "), "");
  EXPECT_EQ(unknown_client_named(0, "unknown client 0"), std::nullopt);
  EXPECT_EQ(unknown_client_named(-1, "78.539816"), std::nullopt);
  EXPECT_EQ(unknown_client_named(-1, "unknown client"), std::nullopt);
}

}  // namespace
}  // namespace circle::protocol
