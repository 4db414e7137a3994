/*
 * Tests parse_exposition from both sides: one text that mixes the accepted kinds of line, and a
 * set of short texts that must each be refused. Together they hold the error to its kind and line
 * number as well as to the refusal itself.
 */
#include "stats/exposition.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace circle::stats {
namespace {

TEST(Exposition, ReadsSamplesWithTheirLabelsAndPassesOverComments) {
  const auto samples = parse_exposition(
      "# HELP circle_server_datagrams_received_total Datagrams received.\n"
      "# TYPE circle_server_datagrams_received_total counter\n"
      "circle_server_datagrams_received_total{outcome=\"computed\",worker=\"0\"} 12\n"
      "circle_server_info{version=\"0.1.0\",odd=\"a \\\"b\\\" \\\\ c\\n\"} 1\n"
      "circle_server_clients 1204 1700000000000\n"
      "\n"
      "process_start_time_seconds 1.7e+09\n"
      "circle_server_state_commit_seconds_bucket{le=\"+Inf\"} +Inf\n"
      "x NaN");
  ASSERT_TRUE(samples) << samples.error().description();
  // Nine lines, less two comments and a blank one; the last has no line feed and still counts.
  ASSERT_EQ(samples->size(), 6U);
  EXPECT_EQ((*samples)[0].name, "circle_server_datagrams_received_total");
  EXPECT_EQ((*samples)[0].label("outcome"), "computed");
  EXPECT_EQ((*samples)[0].label("worker"), "0");
  EXPECT_EQ((*samples)[0].label("none"), "");
  EXPECT_EQ((*samples)[0].value, 12);
  EXPECT_EQ((*samples)[1].label("odd"), "a \"b\" \\ c\n");
  EXPECT_EQ((*samples)[2].value, 1204);  // the time stamp after it is not the value
  EXPECT_EQ((*samples)[3].value, 1.7e9);
  EXPECT_TRUE(std::isinf((*samples)[4].value));
  EXPECT_TRUE(std::isnan((*samples)[5].value));
}

TEST(Exposition, ALineThatIsNoSampleIsAFailureNamingIt) {
  for (const char* text : {"x 1\n{a=\"b\"} 1\n", "x 1\nx{a=\"b\" 1\n", "x 1\nx{a=b} 1\n",
                           "x 1\nx\n", "x 1\nx one\n", "x 1\nx 1z\n"}) {
    const auto samples = parse_exposition(text);
    ASSERT_FALSE(samples) << text;
    EXPECT_EQ(samples.error().kind(), ErrorKind::protocol);
    EXPECT_TRUE(samples.error().description().starts_with("line 2 of the metrics: "))
        << samples.error().description();
  }
}

}  // namespace
}  // namespace circle::stats
