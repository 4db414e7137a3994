/*
 * Checks the way from counted events to published figures without opening a socket. Most tests
 * feed known events to worker and registrar counters or a SharedState, render them with
 * render_metrics and compare the lines that lines_of picks out or the label names that label_sets
 * gathers. The others check the process figures, parsed from a made-up stat line and read from the
 * running process, and the totals that sum adds up.
 */
#include "server/metrics.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>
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
  // Comment lines begin with '#', so a metric's name as prefix yields samples only. The prefix
  // also matches longer names; a trailing blank or an opening label narrows it.
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    // On a last line without a newline `end` is npos, and substr cuts the length down to what is
    // left.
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
  // In seconds these are 0.00005, 0.003 and 2, which add up to 2.00305. The failed commit is timed
  // like the others and so is part of the count of 3.
  registrar.count_commit(microseconds(50), true);
  registrar.count_commit(milliseconds(3), true);
  registrar.count_commit(seconds(2), false);  // beyond the last bound: +Inf only
  const std::string text = render_metrics({{{}, &registrar, nullptr}, nullptr, nullptr, {}});
  // Each bucket counts all commits up to its bound: the first is in every one from 0.0001 on, the
  // second joins at 0.005, the third only at +Inf, which must equal the count.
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

TEST(Metrics, EachWorkerAndTheRegistrarIsLabelledAndTheTableIsCountedOnce) {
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
  // One address registered seven times makes seven clients, each with a number of its own.
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(state.clients.register_client(*net::parse_address("127.0.0.1:1000")).number);
  }
  // Both workers share the one state, so its clients must appear as 7; adding them up per worker
  // would give 14.
  std::string text =
      render_metrics({{{&first, &second}, &registrar, &state}, nullptr, nullptr, {}});
  EXPECT_EQ(lines_of(text, "circle_server_datagrams_received_total{outcome=\"computed\""),
            "circle_server_datagrams_received_total{outcome=\"computed\",worker=\"0\"} 1\n"
            "circle_server_datagrams_received_total{outcome=\"computed\",worker=\"1\"} 2\n");
  // Workers show this outcome at 0 although they never counted it, so the series exist before the
  // first event.
  EXPECT_EQ(lines_of(text, "circle_server_datagrams_received_total{outcome=\"registered\""),
            "circle_server_datagrams_received_total{outcome=\"registered\",worker=\"0\"} 0\n"
            "circle_server_datagrams_received_total{outcome=\"registered\",worker=\"1\"} 0\n"
            "circle_server_datagrams_received_total{outcome=\"registered\",worker=\"registrar\"} "
            "1\n");
  EXPECT_EQ(lines_of(text, "circle_server_clients "), "circle_server_clients 7\n");
  // Each worker counts its own cached answers, and the sample is their sum without a label: 2 + 3.
  EXPECT_EQ(lines_of(text, "circle_server_cached_answers"), "circle_server_cached_answers 5\n");
  // The bytes used depend on the state's own allocations, so the expected figure is asked of it
  // rather than written out.
  EXPECT_EQ(lines_of(text, "circle_server_memory_bytes"),
            "circle_server_memory_bytes " + std::to_string(state.memory().used()) + "\n");
  EXPECT_EQ(lines_of(text, "circle_server_workers"), "circle_server_workers 2\n");
  // Without a bound the family is left out entirely, not exposed as 0.
  EXPECT_EQ(lines_of(text, "circle_server_memory_bound"), "");
  text = render_metrics({{{&first}, nullptr, &state}, nullptr, nullptr, std::uint64_t{1} << 30});
  EXPECT_EQ(lines_of(text, "circle_server_memory_bound"),
            "circle_server_memory_bound_bytes 1073741824\n");
}

// The label names of each sample of `text`, by its family (the name in its # TYPE line), the
// histograms' bucket bound left out.
std::map<std::string, std::set<std::string>> label_sets(const std::string& text) {
  std::map<std::string, std::set<std::string>> sets;
  // Carries over from a # TYPE line to the samples after it, so a histogram's _bucket, _sum and
  // _count lines are all filed under the histogram's own name.
  std::string family;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("# TYPE ")) {
      // The name starts after the 7 characters of "# TYPE " and runs to the next blank.
      family = line.substr(7, line.find(' ', 7) - 7);
      continue;
    }
    if (line.empty() || line.starts_with('#')) {
      continue;
    }
    std::string names;
    const std::size_t open = line.find('{');
    // A brace counts only before the first blank, where the labels stand.
    if (open != std::string::npos && open < line.find(' ')) {
      const std::string labels = line.substr(open + 1, line.find('}') - open - 1);
      for (std::size_t at = 0; at < labels.size();) {
        const std::size_t equals = labels.find('=', at);
        const std::string name = labels.substr(at, equals - at);
        // Only bucket lines carry "le"; kept, it would give a histogram two label sets, one for
        // its buckets and one for its sum and count.
        if (name != "le") {
          names += name + ",";
        }
        // A label ends at a quote followed by a comma. In outcome="computed",worker="0" the first
        // step lands on the w of worker; the second finds no such pair and ends the loop, leaving
        // "outcome,worker,".
        at = labels.find("\",", equals);
        at = at == std::string::npos ? labels.size() : at + 2;
      }
    }
    // A sample without labels adds the empty string, so a family that mixes bare and labelled
    // samples ends up with two entries.
    sets[family].insert(names);
  }
  return sets;
}

TEST(Metrics, EveryFamilyHasOneLabelSetWithOrWithoutARegistrar) {
  WorkerCounters first;
  WorkerCounters second;
  RegistrarCounters registrar;
  SharedState state;
  // Both elements of the braced list must have one type, which a plain nullptr would not share
  // with the pointer before it.
  for (const RegistrarCounters* with_registrar :
       {&registrar, static_cast<RegistrarCounters*>(nullptr)}) {
    const std::string text = render_metrics(
        {{{&first, &second}, with_registrar, &state}, nullptr, nullptr, std::uint64_t{1} << 30});
    const auto sets = label_sets(text);
    // Keeps the loop below from passing on an empty or misread text, where it would have nothing
    // to check.
    ASSERT_GT(sets.size(), 20U);
    for (const auto& [family, names] : sets) {
      EXPECT_EQ(names.size(), 1U) << family;
    }
    EXPECT_TRUE(sets.contains("process_resident_memory_bytes")) << text;
  }
}

TEST(Metrics, TheInfoTellsTheVersionAndTheSettingsThatShapeTheFigures) {
  WorkerCounters worker;
  RegistrarCounters registrar;
  // A missing registrar shows as state="memory" and a given one as state="file"; a missing bound
  // reads "none", not 0.
  EXPECT_EQ(lines_of(render_metrics({{{&worker}, nullptr, nullptr}, nullptr, nullptr, {}}),
                     "circle_server_info"),
            "circle_server_info{memory_bound=\"none\",state=\"memory\",version=\"" CIRCLE_VERSION
            "\",workers=\"1\"} 1\n");
  // The same counters listed twice are two workers, since only the length of the list matters
  // here; 1 << 20 is 1048576.
  EXPECT_EQ(lines_of(render_metrics({{{&worker, &worker}, &registrar, nullptr},
                                     nullptr,
                                     nullptr,
                                     std::uint64_t{1} << 20}),
                     "circle_server_info"),
            "circle_server_info{memory_bound=\"1048576\",state=\"file\",version=\"" CIRCLE_VERSION
            "\",workers=\"2\"} 1\n");
}

TEST(ProcessFigures, ReadFromProcsFieldsWhateverTheCommandNameHolds) {
  // A command name with blanks and parentheses of its own; utime 250, stime 50, start 1000
  // ticks after boot, 300 MB of address space, 2 000 resident pages.
  const std::string stat =
      "4242 (my (odd) server) S 1 4242 4242 0 -1 4194560 1500 0 0 0 250 50 0 0 20 0 5 0 1000 "
      "300000000 2000 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 3 0 0 0 0 0\n";
  // The settings are the boot time, 100 ticks a second and 4096-byte pages. CPU time is (250 + 50)
  // / 100 = 3 s, and the start is 1000 / 100 = 10 s after boot.
  const auto figures = parse_process_stat(stat, {1'700'000'000, 100, 4096});
  ASSERT_TRUE(figures) << figures.error().description();
  EXPECT_DOUBLE_EQ(figures->cpu_seconds, 3.0);
  EXPECT_DOUBLE_EQ(figures->start_time_seconds, 1'700'000'010.0);
  EXPECT_EQ(figures->virtual_bytes, 300'000'000U);
  EXPECT_EQ(figures->resident_bytes, 2000U * 4096);
  // An unclosed command name, too few fields and an empty text are each refused as a protocol
  // error, not returned as figures of zero.
  for (const char* broken : {"4242 (server S 1", "4242 (server) S 1 2 3", ""}) {
    const auto refused = parse_process_stat(broken, {});
    ASSERT_FALSE(refused) << broken;
    EXPECT_EQ(refused.error().kind(), ErrorKind::protocol);
  }
}

TEST(ProcessFigures, TheRunningProcessIsRead) {
  const auto figures = read_process_figures();
  ASSERT_TRUE(figures) << figures.error().description();
  EXPECT_GT(figures->resident_bytes, 0U);
  // Resident pages are part of the address space, so the second figure can never exceed the first.
  EXPECT_GE(figures->virtual_bytes, figures->resident_bytes);
  EXPECT_GE(figures->open_fds, 3U);  // the standard streams at least
  EXPECT_GT(figures->max_fds, figures->open_fds);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The second of slack allows for rounding in the start time. The lower bound expects the test
  // program to have run for less than an hour.
  EXPECT_LE(figures->start_time_seconds, now + 1);
  EXPECT_GT(figures->start_time_seconds, now - 3600);
}

TEST(Metrics, TheTotalsOfTheStatusLineSumEveryWorkerAndTheRegistrar) {
  WorkerCounters worker;
  RegistrarCounters registrar;
  worker.count(Fate::answered_from_cache);
  worker.count(Fate::computed);
  worker.count(Fate::duplicate);
  // An ordinary send that failed counts as a drop, while the failed notice below, marked by the
  // second argument, adds none.
  worker.count_send(false, false);
  // An unknown client's datagram is one drop, whether or not its notice could be sent.
  worker.count(Fate::unknown_client);
  worker.count_send(false, true);
  registrar.count(Fate::registered);
  registrar.count(Fate::not_saved);
  registrar.count(Fate::memory_bound);
  // Listing the worker twice doubles its share. Answers are cached plus computed, 2 × 2 = 4. Drops
  // are the duplicate, the failed send and the unknown client, 3 × 2, plus the registrar's two
  // refusals, 8 in all; its registration is neither. Without a shared state there are no clients
  // to count.
  const Totals totals = sum({{&worker, &worker}, &registrar, nullptr});
  EXPECT_EQ(totals.clients, 0U);
  EXPECT_EQ(totals.answers, 4U);
  EXPECT_EQ(totals.dropped, 3U * 2 + 2);
}

}  // namespace
}  // namespace circle::server
