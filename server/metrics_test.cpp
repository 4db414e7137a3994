#include "server/metrics.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "server/metrics_endpoint.hpp"

namespace circle::server {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The lines of `text` that begin with `prefix`.
std::string lines_of(const std::string& text, const std::string& prefix) {
  std::string found;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    if (line.starts_with(prefix)) {
      found.append(line).push_back('\n');
    }
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return found;
}

TEST(Metrics, CommitTimesFillCumulativeBucketsAndTheSum) {
  LoopCounters loop;
  loop.count_commit(microseconds(50), true);
  loop.count_commit(milliseconds(3), true);
  loop.count_commit(seconds(2), false);  // beyond the last bound: +Inf only
  const std::string text = render_metrics({{&loop}, nullptr, nullptr, std::nullopt});
  EXPECT_EQ(lines_of(text, "circle_server_state_commit_seconds"),
            "circle_server_state_commit_seconds_count{worker=\"0\"} 3\n"
            "circle_server_state_commit_seconds_sum{worker=\"0\"} 2.00305\n"
            "circle_server_state_commit_seconds_bucket{worker=\"0\",le=\"0.0001\"} 1\n"
            "circle_server_state_commit_seconds_bucket{worker=\"0\",le=\"0.00025\"} 1\n"
            "circle_server_state_commit_seconds_bucket{worker=\"0\",le=\"0.0005\"} 1\n"
            "circle_server_state_commit_seconds_bucket{worker=\"0\",le=\"0.001\"} 1\n"
            "circle_server_state_commit_seconds_bucket{worker=\"0\",le=\"0.0025\"} 1\n"
            "circle_server_state_commit_seconds_bucket{worker=\"0\",le=\"0.005\"} 2\n"
            "circle_server_state_commit_seconds_bucket{worker=\"0\",le=\"0.01\"} 2\n"
            "circle_server_state_commit_seconds_bucket{worker=\"0\",le=\"0.025\"} 2\n"
            "circle_server_state_commit_seconds_bucket{worker=\"0\",le=\"0.1\"} 2\n"
            "circle_server_state_commit_seconds_bucket{worker=\"0\",le=\"1\"} 2\n"
            "circle_server_state_commit_seconds_bucket{worker=\"0\",le=\"+Inf\"} 3\n");
  EXPECT_EQ(lines_of(text, "circle_server_state_commit_failures_total"),
            "circle_server_state_commit_failures_total{worker=\"0\"} 1\n");
}

TEST(Metrics, EachLoopIsAWorkerAndTheBoundShowsOnlyWhenSet) {
  LoopCounters first;
  LoopCounters second;
  first.count(Outcome::computed);
  second.count(Outcome::computed);
  second.count(Outcome::computed);
  second.clients.set(7);
  std::string text = render_metrics({{&first, &second}, nullptr, nullptr, std::nullopt});
  EXPECT_EQ(lines_of(text, "circle_server_datagrams_received_total{outcome=\"computed\""),
            "circle_server_datagrams_received_total{outcome=\"computed\",worker=\"0\"} 1\n"
            "circle_server_datagrams_received_total{outcome=\"computed\",worker=\"1\"} 2\n");
  EXPECT_EQ(lines_of(text, "circle_server_clients"),
            "circle_server_clients{worker=\"0\"} 0\ncircle_server_clients{worker=\"1\"} 7\n");
  EXPECT_EQ(lines_of(text, "circle_server_workers"), "circle_server_workers 2\n");
  EXPECT_EQ(lines_of(text, "circle_server_memory_bound"), "");
  text = render_metrics({{&first}, nullptr, nullptr, std::uint64_t{1} << 30});
  EXPECT_EQ(lines_of(text, "circle_server_memory_bound"),
            "circle_server_memory_bound_bytes 1073741824\n");
}

}  // namespace
}  // namespace circle::server
