#include "server/metrics.hpp"

#include <algorithm>

namespace circle::server {

std::string_view outcome_name(Outcome outcome) noexcept {
  switch (outcome) {
    case Outcome::answered_from_cache:
      return "answered_from_cache";
    case Outcome::computed:
      return "computed";
    case Outcome::duplicate:
      return "duplicate";
    case Outcome::undecodable:
      return "undecodable";
    case Outcome::unknown_client:
      return "unknown_client";
    case Outcome::registered:
      return "registered";
    case Outcome::registration_rate:
      return "registration_rate_exceeded";
    case Outcome::memory_bound:
      return "memory_bound";
    case Outcome::out_of_memory:
      return "out_of_memory";
  }
  return "unknown";
}

void LoopCounters::count_commit(std::chrono::nanoseconds took, bool ok) noexcept {
  commits.add();
  if (!ok) {
    commit_failures.add();
  }
  const auto nanoseconds = static_cast<std::uint64_t>(std::max<std::int64_t>(took.count(), 0));
  commit_nanoseconds.add(nanoseconds);
  const double seconds = static_cast<double>(nanoseconds) / 1e9;
  const auto* bucket =
      std::lower_bound(kCommitSecondsBounds.begin(), kCommitSecondsBounds.end(), seconds);
  if (bucket != kCommitSecondsBounds.end()) {
    commit_buckets[static_cast<std::size_t>(bucket - kCommitSecondsBounds.begin())].add();
  }
}

Totals sum(std::span<const LoopCounters* const> loops) noexcept {
  Totals totals;
  for (const LoopCounters* loop : loops) {
    totals.clients += loop->clients.read();
    for (std::size_t i = 0; i < kOutcomes; ++i) {
      const auto outcome = static_cast<Outcome>(i);
      const std::uint64_t count = loop->datagrams[i].read();
      if (is_drop(outcome)) {
        totals.dropped += count;
      } else if (outcome != Outcome::registered) {
        totals.answers += count;
      }
    }
    totals.dropped += loop->send_failures.read();
  }
  return totals;
}

}  // namespace circle::server
