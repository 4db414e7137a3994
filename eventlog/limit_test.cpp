#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "eventlog/eventlog.hpp"
#include "eventlog/repeatable_test.hpp"

namespace circle::eventlog {
namespace {

using namespace std::chrono_literals;

// The rate limit's clock, moved by hand.
std::chrono::steady_clock::time_point fake_now{};
std::chrono::steady_clock::time_point fake_clock() {
  return fake_now;
}

Config limited_text(std::uint32_t limit) {
  Config config;
  config.layout = Layout::text;
  config.level = Level::all;
  config.limit = limit;
  config.time_format.assign(1, 'T');
  // Not "7": g++ 12 takes the copy of a one-character literal for an overlapping one.
  return testing::repeatable(config, {.pid = std::string(1, '7'), .steady_clock = fake_clock});
}

// The message and, for a notice, the held-back message and count of each entry.
std::vector<std::string> shown(const MemorySink& sink) {
  std::vector<std::string> lines;
  for (const auto& entry : sink.entries()) {
    std::string_view text = entry;
    text.remove_prefix(text.find(" _m: ") + 5);
    text.remove_suffix(1);  // the line end
    lines.emplace_back(text);
  }
  return lines;
}

class EventLogRateLimit : public ::testing::Test {
 protected:
  void SetUp() override { fake_now = std::chrono::steady_clock::time_point(1h); }
};

TEST_F(EventLogRateLimit, BurstThenRefillThenTheSuppressedCount) {
  MemorySink sink;
  Logger log("~", limited_text(4), sink);
  // A burst of 4 passes at once; the next 6 are held back.
  for (int i = 0; i < 10; ++i) {
    log.error(rate_limited, "decode message", "n", i);
  }
  EXPECT_EQ(sink.entries().size(), 4U);
  // A token comes back every 250 ms: not yet after 249 ms.
  fake_now += 249ms;
  log.error(rate_limited, "decode message", "n", 10);
  EXPECT_EQ(sink.entries().size(), 4U);
  fake_now += 1ms;
  log.error(rate_limited, "decode message", "n", 11);
  EXPECT_EQ(shown(sink), (std::vector<std::string>{
                             "decode message n: 0",
                             "decode message n: 1",
                             "decode message n: 2",
                             "decode message n: 3",
                             "log entries suppressed message: decode message count: 7",
                             "decode message n: 11",
                         }));
  // The count goes on across the notices, for those who cannot see the Warnings.
  for (int i = 0; i < 3; ++i) {
    log.error(rate_limited, "decode message", "n", 12 + i);
  }
  EXPECT_EQ(log.counts().suppressed, 10U);
}

TEST_F(EventLogRateLimit, EachMessageHasItsOwnBucket) {
  MemorySink sink;
  Logger log("~", limited_text(1), sink);
  log.error(rate_limited, "decode message");
  log.error(rate_limited, "decode message");
  log.error(rate_limited, "duplicate package");
  // Entries that are not rate-limited always pass.
  log.error("decode message");
  log.info("new client", 0);
  EXPECT_EQ(shown(sink), (std::vector<std::string>{
                             "decode message",
                             "duplicate package",
                             "decode message",
                             "new client _: 0",
                         }));
}

TEST_F(EventLogRateLimit, AFloodThatIsOverIsReportedBeforeTheNextEntry) {
  MemorySink sink;
  Logger log("~", limited_text(2), sink);
  for (int i = 0; i < 5; ++i) {
    log.error(rate_limited, "unknown client");
  }
  // Half a second on, the bucket holds one token of two: the flood may go on.
  fake_now += 500ms;
  log.error(rate_limited, "duplicate package");
  EXPECT_EQ(sink.entries().size(), 3U);
  // A second on it is full again, so the next entry of any message comes after the count.
  fake_now += 500ms;
  log.info("new client", 3);
  log.error(rate_limited, "unknown client");
  EXPECT_EQ(shown(sink), (std::vector<std::string>{
                             "unknown client",
                             "unknown client",
                             "duplicate package",
                             "log entries suppressed message: unknown client count: 3",
                             "new client _: 3",
                             "unknown client",
                         }));
}

TEST_F(EventLogRateLimit, NoLimit) {
  MemorySink unlimited_sink;
  Logger unlimited("~", limited_text(0), unlimited_sink);
  for (int i = 0; i < 1000; ++i) {
    unlimited.error(rate_limited, "decode message");
  }
  EXPECT_EQ(unlimited_sink.entries().size(), 1000U);
  EXPECT_EQ(unlimited.counts().suppressed, 0U);
}

// A memory sink that refuses the next `refusals` entries, as a stalled reader would.
class RefusingSink final : public Sink {
 public:
  bool write(std::string_view entry) override {
    if (refusals > 0) {
      --refusals;
      return false;
    }
    return kept.write(entry);
  }
  int refusals = 0;
  MemorySink kept;
};

// The notices are written whenever the entries they stand for would have been: as Warnings
// where the logger writes Warnings, at its own level where it writes only failures.
TEST_F(EventLogRateLimit, NoticesAreWrittenWhereTheirEntriesWouldBe) {
  struct Case {
    Level level;
    const char* label;
  };
  const Case cases[] = {{Level::error, "ERR"}, {Level::warn, "WRN"}, {Level::info, "WRN"}};
  for (const auto& c : cases) {
    RefusingSink sink;
    Config config = limited_text(1);
    config.level = c.level;
    Logger log("~", config, sink);
    log.error(rate_limited, "decode message");
    log.error(rate_limited, "decode message");  // suppressed
    fake_now += 1s;
    log.error("saving client");  // the flood is over: its notice comes first
    sink.refusals = 1;
    log.error("closing state");  // lost
    log.error("closing state");
    const std::string label = c.label;
    EXPECT_EQ(sink.kept.entries(),
              (std::vector<std::string>{
                  "_t: T _p: 7 _n: ~ _l: ERR _m: decode message\n",
                  "_t: T _p: 7 _n: ~ _l: " + label +
                      " _m: log entries suppressed message: decode message count: 1\n",
                  "_t: T _p: 7 _n: ~ _l: ERR _m: saving client\n",
                  "_t: T _p: 7 _n: ~ _l: " + label + " _m: log entries lost count: 1\n",
                  "_t: T _p: 7 _n: ~ _l: ERR _m: closing state\n",
              }))
        << c.label;
    EXPECT_EQ(log.counts().suppressed, 1U);
    EXPECT_EQ(log.counts().lost, 1U);
  }
}

// What is still to be reported when the program ends is written on request, floods that go
// on included.
TEST_F(EventLogRateLimit, PendingNoticesOnRequest) {
  RefusingSink sink;
  Logger log("~", limited_text(1), sink);
  log.error(rate_limited, "decode message");
  log.error(rate_limited, "decode message");
  sink.refusals = 1;
  log.error("saving client");
  log.write_pending_notices();
  EXPECT_EQ(shown(sink.kept), (std::vector<std::string>{
                                  "decode message",
                                  "log entries lost count: 1",
                                  "log entries suppressed message: decode message count: 1",
                              }));
}

TEST(EventLogSettings, RateLimit) {
  struct Case {
    const char* format;
    std::uint32_t limit;
    std::size_t warnings;
  };
  const Case cases[] = {
      {"", 100, 0},
      {"limit=0", 0, 0},
      {"json, LIMIT=5", 5, 0},
      {"limit=1000000", 1000000, 0},
      {"limit=1000001", 100, 1},
      {"limit=-1", 100, 1},
      {"limit=", 100, 1},
      {"limit=1e3", 100, 1},
      {"limit", 100, 1},
  };
  for (const auto& c : cases) {
    const Settings s = parse_settings(Environment{.format = c.format});
    EXPECT_EQ(s.config.limit, c.limit) << c.format;
    EXPECT_EQ(s.warnings.size(), c.warnings) << c.format;
  }
}

}  // namespace
}  // namespace circle::eventlog
