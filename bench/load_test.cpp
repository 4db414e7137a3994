#include "bench/load.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "protocol/request.hpp"

namespace circle::bench {
namespace {

using namespace std::chrono_literals;

// The limit is on length: 19 digits are still a client number, while 20 digits fall back to the
// floor peer and client "0".
TEST(Identify, TakesAClientNumberOnlyFromADecimalReply) {
  struct Case {
    std::string reply;
    Peer peer;
    std::string client;
  };
  const std::vector<Case> cases = {
      {"0", Peer::server, "0"},
      {"1234567890123456789", Peer::server, "1234567890123456789"},
      {"0,78.539816", Peer::floor, "0"},
      {"", Peer::floor, "0"},
      {"12345678901234567890", Peer::floor, "0"},  // longer than any client number
      {"-1", Peer::floor, "0"},
  };
  for (const auto& c : cases) {
    const Identity identity = identify(c.reply);
    EXPECT_EQ(identity.peer, c.peer) << c.reply;
    EXPECT_EQ(identity.client, c.client) << c.reply;
  }
}

// The requests a window sends, decoded.
std::vector<protocol::Request> sent(Window& window, Clock::time_point now,
                                    Clock::time_point stale_before) {
  // The views in `due` last only until the next due() call, so they are decoded here before the
  // caller can ask the window for more.
  std::vector<std::string_view> due;
  window.due(now, stale_before, due);
  protocol::RequestDecoder decoder;
  std::vector<protocol::Request> out;
  for (const auto payload : due) {
    auto data = decoder.decode(payload);
    // EXPECT is used because an ASSERT macro needs a function that returns void; the check below
    // then skips a payload that failed to decode.
    EXPECT_TRUE(data.ok()) << payload;
    if (data) {
      out.push_back(*data);
    }
  }
  return out;
}

class WindowTest : public testing::Test {
 protected:
  const Clock::time_point t0 = Clock::now();
  // Staleness means last sent at or before the limit, so a limit one hour before t0 matches no
  // request sent at t0 or later.
  const Clock::time_point never = t0 - 1h;  // nothing is stale
};

TEST_F(WindowTest, HitModeRepeatsEachSlotsNumberWithRisingCounters) {
  Window window(Mode::hit, 2, {Peer::server, "7"});
  auto first = sent(window, t0, never);
  ASSERT_EQ(first.size(), 2U);
  EXPECT_EQ(first[0].Numpackage, 0);
  EXPECT_EQ(first[1].Numpackage, 1);
  EXPECT_EQ(first[0].Globalpackage, 0);
  EXPECT_EQ(first[1].Globalpackage, 1);
  EXPECT_EQ(first[0].Client, "7");

  EXPECT_TRUE(sent(window, t0, never).empty()) << "both slots are busy";
  // This frees slot 1 only, so the next request repeats number 1 but takes counter 2, after 0 and
  // 1.
  EXPECT_EQ(window.complete("1,78.539816", t0 + 3ms), 3ms);
  auto next = sent(window, t0 + 3ms, never);
  ASSERT_EQ(next.size(), 1U);
  EXPECT_EQ(next[0].Numpackage, 1);
  EXPECT_EQ(next[0].Globalpackage, 2);
}

TEST_F(WindowTest, MissModeNumbersEveryNewRequestAfresh) {
  Window window(Mode::miss, 2, {Peer::server, "0"});
  ASSERT_EQ(sent(window, t0, never).size(), 2U);
  // Slot 0 becomes free, yet its next request is number 2, since 0 and 1 are used up.
  ASSERT_TRUE(window.complete("0,1.000000", t0).has_value());
  auto next = sent(window, t0, never);
  ASSERT_EQ(next.size(), 1U);
  EXPECT_EQ(next[0].Numpackage, 2);
  EXPECT_EQ(next[0].Globalpackage, 2);
}

TEST_F(WindowTest, ReSendsOnlyStaleRequestsAndTimesFromTheFirstSend) {
  Window window(Mode::miss, 2, {Peer::server, "0"});
  ASSERT_EQ(sent(window, t0, never).size(), 2U);
  ASSERT_TRUE(window.complete("1,1.000000", t0 + 1ms).has_value());
  // Slot 1 starts request 2 at t0 + 1ms; at t0 + 50ms only request 0 (sent at t0) is stale.
  ASSERT_EQ(sent(window, t0 + 1ms, never).size(), 1U);
  // The limit lies 1ns before request 2 was sent. A limit of exactly t0 + 1ms would include it,
  // because the comparison is inclusive.
  auto resent = sent(window, t0 + 50ms, t0 + 1ms - 1ns);
  ASSERT_EQ(resent.size(), 1U);
  EXPECT_EQ(resent[0].Numpackage, 0);
  // The three first sends took counters 0, 1 and 2.
  EXPECT_EQ(resent[0].Globalpackage, 3);
  EXPECT_EQ(window.losses(), 1U);
  // 51ms counts from the first send at t0; counting from the re-send would give 1ms.
  EXPECT_EQ(window.complete("0,1.000000", t0 + 51ms), 51ms);
}

TEST_F(WindowTest, CountsAnswersThatMatchNothingAsStale) {
  Window window(Mode::miss, 1, {Peer::server, "0"});
  ASSERT_EQ(sent(window, t0, never).size(), 1U);
  // Only request 0 is in flight. "0x0" checks that a number with trailing characters is not read
  // as 0.
  for (const std::string_view answer : {"5,1.000000", "3", "x,1.0", "", "0x0,1.0"}) {
    EXPECT_FALSE(window.complete(answer, t0).has_value()) << answer;
  }
  EXPECT_EQ(window.stale(), 5U);
  EXPECT_TRUE(window.complete("0,1.000000", t0).has_value());
  EXPECT_FALSE(window.complete("0,1.000000", t0).has_value()) << "already answered";
  EXPECT_EQ(window.in_flight(), 0U);
}

// The floor's answer text is the same each time, so only the age of the requests can tell them
// apart.
TEST_F(WindowTest, AFloorAnswerCompletesTheOldestRequest) {
  Window window(Mode::miss, 3, {Peer::floor, "0"});
  ASSERT_EQ(sent(window, t0, never).size(), 3U);
  ASSERT_TRUE(window.complete("0,78.539816", t0).has_value());  // request 0
  ASSERT_EQ(sent(window, t0 + 1ms, never).size(), 1U);          // request 3, in slot 0
  EXPECT_EQ(window.complete("0,78.539816", t0 + 2ms), 2ms);     // request 1
  EXPECT_EQ(window.complete("0,78.539816", t0 + 2ms), 2ms);     // request 2
  // Request 3 sits in slot 0 but is the youngest. Matching by slot position would have completed
  // it first, with 1ms where 2ms is expected.
  EXPECT_EQ(window.complete("0,78.539816", t0 + 2ms), 1ms);     // request 3
}

TEST_F(WindowTest, RegistrationModeSendsConn) {
  Window window(Mode::registration, 2, {Peer::server, "0"});
  std::vector<std::string_view> due;
  window.due(t0, never, due);
  EXPECT_EQ(due, (std::vector<std::string_view>{"conn", "conn"}));
  // A registration reply is a bare client number, so here an answer without a comma completes a
  // request.
  EXPECT_TRUE(window.complete("41", t0).has_value());
}

TEST(Percentile, IsTheNearestRank) {
  std::vector<Clock::duration> samples;
  // Samples go in from 100 down to 1, so reading by position without ordering them first would
  // give wrong values.
  for (int i = 100; i >= 1; --i) {
    samples.emplace_back(i);
  }
  EXPECT_EQ(percentile(samples, 50).count(), 50);
  EXPECT_EQ(percentile(samples, 99).count(), 99);
  EXPECT_EQ(percentile(samples, 100).count(), 100);
  std::vector<Clock::duration> one{Clock::duration(7)};
  // With one sample each percentile has rank 1, as 0.99 rounds up to 1.
  EXPECT_EQ(percentile(one, 99).count(), 7);
  std::vector<Clock::duration> none;
  EXPECT_EQ(percentile(none, 99).count(), 0);
}

TEST(Reports, MachineLineCarriesEveryFigure) {
  Figures f;
  f.peer = Peer::floor;
  f.mode = Mode::miss;
  f.clients = 4;
  f.window = 8;
  f.answers = 1000;
  f.seconds = 2;
  f.losses = 3;
  f.p50_us = 12.5;
  f.p99_us = 40.25;
  // The rate is derived, 1000 answers / 2 seconds = 500.0; stale and failures keep their default
  // of 0 and are still printed.
  EXPECT_EQ(machine_report(f),
            "result peer=floor mode=miss clients=4 window=8 answers=1000 seconds=2.000 "
            "rate=500.0 p50_us=12.50 p99_us=40.25 losses=3 stale=0 failures=0\n");
  EXPECT_NE(human_report(f).find("answers/s"), std::string::npos);
}

TEST(Reports, FinalReportsTakeTheAnswersAndMicrosecondLatenciesFromTheSamples) {
  Figures f;
  f.seconds = 1;
  std::vector<Clock::duration> latencies;
  for (int i = 100; i >= 1; --i) {
    latencies.emplace_back(std::chrono::microseconds(i));
  }
  const std::string out = final_reports(f, latencies);
  EXPECT_EQ(f.answers, 100U);
  EXPECT_DOUBLE_EQ(f.p50_us, 50);
  EXPECT_DOUBLE_EQ(f.p99_us, 99);
  EXPECT_EQ(out, human_report(f) + machine_report(f));
}

}  // namespace
}  // namespace circle::bench
