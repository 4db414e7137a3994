#include "server/metrics.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "net/net.hpp"
#include "server/metrics_endpoint.hpp"
#include "server/shared_state.hpp"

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

TEST(Metrics, TheRegistrarsCommitTimesFillCumulativeBucketsAndTheSum) {
  RegistrarCounters registrar;
  registrar.count_commit(microseconds(50), true);
  registrar.count_commit(milliseconds(3), true);
  registrar.count_commit(seconds(2), false);  // beyond the last bound: +Inf only
  const std::string text = render_metrics({{{}, &registrar, nullptr}, nullptr, nullptr, {}});
  EXPECT_EQ(lines_of(text, "circle_server_state_commit_seconds"),
            "circle_server_state_commit_seconds_count 3\n"
            "circle_server_state_commit_seconds_sum 2.00305\n"
            "circle_server_state_commit_seconds_bucket{le=\"0.0001\"} 1\n"
            "circle_server_state_commit_seconds_bucket{le=\"0.00025\"} 1\n"
            "circle_server_state_commit_seconds_bucket{le=\"0.0005\"} 1\n"
            "circle_server_state_commit_seconds_bucket{le=\"0.001\"} 1\n"
            "circle_server_state_commit_seconds_bucket{le=\"0.0025\"} 1\n"
            "circle_server_state_commit_seconds_bucket{le=\"0.005\"} 2\n"
            "circle_server_state_commit_seconds_bucket{le=\"0.01\"} 2\n"
            "circle_server_state_commit_seconds_bucket{le=\"0.025\"} 2\n"
            "circle_server_state_commit_seconds_bucket{le=\"0.1\"} 2\n"
            "circle_server_state_commit_seconds_bucket{le=\"1\"} 2\n"
            "circle_server_state_commit_seconds_bucket{le=\"+Inf\"} 3\n");
  EXPECT_EQ(lines_of(text, "circle_server_state_commit_failures_total"),
            "circle_server_state_commit_failures_total 1\n");
}

TEST(Metrics, EachWorkerIsLabelledTheRegistrarIsNotAndTheTableIsCountedOnce) {
  WorkerCounters first;
  WorkerCounters second;
  RegistrarCounters registrar;
  first.count(Fate::computed);
  second.count(Fate::computed);
  second.count(Fate::computed);
  first.answers_cached.add(2);
  second.answers_cached.add(3);
  registrar.count(Fate::registered);
  SharedState state;
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(state.clients.register_client(*net::parse_address("127.0.0.1:1000")).number);
  }
  std::string text =
      render_metrics({{{&first, &second}, &registrar, &state}, nullptr, nullptr, {}});
  EXPECT_EQ(lines_of(text, "circle_server_datagrams_received_total{outcome=\"computed\""),
            "circle_server_datagrams_received_total{outcome=\"computed\",worker=\"0\"} 1\n"
            "circle_server_datagrams_received_total{outcome=\"computed\",worker=\"1\"} 2\n");
  EXPECT_EQ(lines_of(text, "circle_server_datagrams_received_total{outcome=\"registered\""),
            "circle_server_datagrams_received_total{outcome=\"registered\",worker=\"0\"} 0\n"
            "circle_server_datagrams_received_total{outcome=\"registered\",worker=\"1\"} 0\n"
            "circle_server_datagrams_received_total{outcome=\"registered\"} 1\n");
  EXPECT_EQ(lines_of(text, "circle_server_clients"), "circle_server_clients 7\n");
  EXPECT_EQ(lines_of(text, "circle_server_cached_answers"), "circle_server_cached_answers 5\n");
  EXPECT_EQ(lines_of(text, "circle_server_memory_bytes"),
            "circle_server_memory_bytes " + std::to_string(state.memory().used()) + "\n");
  EXPECT_EQ(lines_of(text, "circle_server_workers"), "circle_server_workers 2\n");
  EXPECT_EQ(lines_of(text, "circle_server_memory_bound"), "");
  text = render_metrics({{{&first}, nullptr, &state}, nullptr, nullptr, std::uint64_t{1} << 30});
  EXPECT_EQ(lines_of(text, "circle_server_memory_bound"),
            "circle_server_memory_bound_bytes 1073741824\n");
}

TEST(Metrics, TheTotalsOfTheStatusLineSumEveryWorkerAndTheRegistrar) {
  WorkerCounters worker;
  RegistrarCounters registrar;
  worker.count(Fate::answered_from_cache);
  worker.count(Fate::computed);
  worker.count(Fate::duplicate);
  worker.count_send(false, false);
  // An unknown client's datagram is one drop, whether or not its notice could be sent.
  worker.count(Fate::unknown_client);
  worker.count_send(false, true);
  registrar.count(Fate::registered);
  registrar.count(Fate::not_saved);
  registrar.count(Fate::memory_bound);
  const Totals totals = sum({{&worker, &worker}, &registrar, nullptr});
  EXPECT_EQ(totals.clients, 0U);
  EXPECT_EQ(totals.answers, 4U);
  EXPECT_EQ(totals.dropped, 3U * 2 + 2);
}

}  // namespace
}  // namespace circle::server
