/*
 * Tests render_table against whole expected tables, so that widths, blanks, row order and left-out
 * rows are all held at once. The readings are made by running metrics text through
 * parse_exposition, which ties these tests to the parser as well. One case is a busy server seen
 * twice, the other a small one with few metrics and a single reading.
 */
#include "stats/table.hpp"

#include <gtest/gtest.h>

#include <string>

namespace circle::stats {
namespace {

// EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void. After a
// failed parse the test goes on with an empty reading.
Reading reading(const std::string& text, double at) {
  auto samples = parse_exposition(text);
  EXPECT_TRUE(samples) << samples.error().description();
  return {samples ? std::move(*samples) : std::vector<Sample>{}, at};
}

// A server of two workers and a registrar; `scale` multiplies every count.
std::string scrape_of(int answered, int computed, int duplicates, int registered) {
  const auto n = [](int value) { return std::to_string(value); };
  // The cached answers come in two samples, so the table must add up the workers. The zero
  // "undecodable" sample must not get a row. `registered` also serves as the number of clients and
  // of state commits, so those three rows share a total.
  return "circle_server_datagrams_received_total{outcome=\"answered_from_cache\",worker=\"0\"} " +
         n(answered) +
         "\n"
         "circle_server_datagrams_received_total{outcome=\"answered_from_cache\",worker=\"1\"} 0\n"
         "circle_server_datagrams_received_total{outcome=\"computed\",worker=\"0\"} " +
         n(computed) +
         "\n"
         "circle_server_datagrams_received_total{outcome=\"duplicate\",worker=\"1\"} " +
         n(duplicates) +
         "\n"
         "circle_server_datagrams_received_total{outcome=\"undecodable\",worker=\"1\"} 0\n"
         "circle_server_datagrams_received_total{outcome=\"registered\",worker=\"registrar\"} " +
         n(registered) +
         "\n"
         "circle_server_send_failures_total{worker=\"0\"} 0\n"
         "circle_server_clients " +
         n(registered) +
         "\n"
         "circle_server_memory_bytes 50331648\n"
         "circle_server_memory_bound_bytes 201326592\n"
         "circle_server_state_commits_total " +
         n(registered) +
         "\n"
         "circle_server_state_commit_failures_total 1\n"
         "circle_server_log_entries_suppressed_total 12\n"
         "circle_server_log_entries_lost_total 3\n"
         "circle_server_info{memory_bound=\"201326592\",state=\"file\",version=\"0.1.0\","
         "workers=\"2\"} 1\n"
         "process_resident_memory_bytes 62914560\n"
         "process_start_time_seconds 1000\n";
}

TEST(Table, TotalsAndTheirRatesOverTheInterval) {
  // The readings are 2 s apart, so each rate is half the growth. Answers go from 110 to 422, which
  // is 312 or 156 per second; duplicates grow by 3, which gives 1.5.
  const Reading earlier = reading(scrape_of(100, 10, 4, 1200), 50);
  const Reading later = reading(scrape_of(400, 22, 7, 1204), 52);
  // The server started at 1000, so it has been up 3 h 2 min 5 s and the seconds are dropped. Its
  // memory is 48 MiB of a bound of 192 MiB, hence 25%.
  EXPECT_EQ(render_table("127.0.0.1:9464", earlier, later, 1000 + 3 * 3600 + 125),
            "circle server 0.1.0 at 127.0.0.1:9464: 2 workers, clients kept in a state file, up "
            "3 h 2 min\n"
            "                               total  per second\n"
            "clients                        1 204\n"
            "answers                          422         156\n"
            "  computed                        22           6\n"
            "  from the cache                 400         150\n"
            "registrations                  1 204           2\n"
            "dropped                            7         1.5\n"
            "  duplicate                        7         1.5\n"
            "replies not sent                   0           0\n"
            "memory                      48.0 MiB               of 192.0 MiB (25%)\n"
            "  resident                  60.0 MiB\n"
            "state commits                  1 204           2   1 failed\n"
            "log entries lost                   3               12 suppressed\n");
}

TEST(Table, AServerInMemoryWithoutABoundAndOneScrapeOnly) {
  // 812 bytes stay below 1024 and are shown in plain bytes. There is no start time among these
  // metrics, so the heading has no uptime and the `now` of 0 goes unused.
  const Reading only = reading(
      "circle_server_clients 1\n"
      "circle_server_memory_bytes 812\n"
      "circle_server_info{memory_bound=\"none\",state=\"memory\",version=\"0.1.0\",workers=\"1\"} "
      "1\n",
      7);
  // The same reading on both sides makes the interval 0, which empties the rate column and its
  // heading. Counters the text lacks show 0, the drop reasons get no rows, and the state "memory"
  // leaves out the state commits.
  EXPECT_EQ(render_table("[::1]:9464", only, only, 0),
            "circle server 0.1.0 at [::1]:9464: 1 worker, clients kept in memory only\n"
            "                               total\n"
            "clients                            1\n"
            "answers                            0\n"
            "  computed                         0\n"
            "  from the cache                   0\n"
            "registrations                      0\n"
            "dropped                            0\n"
            "replies not sent                   0\n"
            "memory                         812 B               no bound\n"
            "log entries lost                   0               0 suppressed\n");
}

}  // namespace
}  // namespace circle::stats
