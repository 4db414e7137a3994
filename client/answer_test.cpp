#include "client/answer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "eventlog/eventlog.hpp"

namespace circle::client {
namespace {

struct SplitCase {
  std::string_view datagram;
  bool split;  // false: nothing returned
  std::int64_t request_number;
  std::string_view area_text;
  bool logs_decode_message;
};

TEST(SplitAnswer, SplitsAtTheFirstComma) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const SplitCase cases[] = {
      {"0,78.539816", true, 0, "78.539816", false},
      {"0,1,2", true, 0, "1,2", false},
      {"0,", true, 0, "", false},
      {"+0,1.0", true, 0, "1.0", false},
      {"-0,1.0", true, 0, "1.0", false},
      {"000,1.0", true, 0, "1.0", false},
      {"-12,x", true, -12, "x", false},
      // A request number that does not read answers no request: logged, passed over.
      {",5.000000", false, 0, "", true},
      {"x,5.000000", false, 0, "", true},
      {" 1,5.000000", false, 0, "", true},
      {"+,5.000000", false, 0, "", true},
      {"zz,\x01garbage", false, 0, "", true},
      {"99999999999999999999,1.0", false, 0, "", true},
      {"-99999999999999999999,1.0", false, 0, "", true},
      {"9223372036854775807,1.0", true, kMax, "1.0", false},
      {"-9223372036854775808,1.0", true, kMin, "1.0", false},
      {"-1,unknown client 0", true, -1, "unknown client 0", false},
      {"78.539816", false, 0, "", false},
      {"", false, 0, "", false},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(std::string(c.datagram));
    eventlog::MemorySink sink;
    eventlog::Logger log("~", eventlog::Config{}, sink);
    const std::optional<Answer> answer = split_answer(c.datagram, log);
    ASSERT_EQ(answer.has_value(), c.split);
    if (c.split) {
      EXPECT_EQ(answer->request_number, c.request_number);
      EXPECT_EQ(answer->area_text, c.area_text);
    }
    const std::vector<std::string> entries = sink.entries();
    if (c.logs_decode_message) {
      ASSERT_EQ(entries.size(), 1U);
      EXPECT_NE(entries[0].find(R"("_m":"decode message", "error":")"), std::string::npos)
          << entries[0];
    } else {
      EXPECT_TRUE(entries.empty());
    }
  }
}

}  // namespace
}  // namespace circle::client
