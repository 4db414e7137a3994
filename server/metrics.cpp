#include "server/metrics.hpp"

#include <algorithm>

#include "server/shared_state.hpp"

namespace circle::server {

std::string_view fate_name(Fate fate) noexcept {
  switch (fate) {
    case Fate::answered_from_cache:
      return "answered_from_cache";
    case Fate::computed:
      return "computed";
    case Fate::duplicate:
      return "duplicate";
    case Fate::undecodable:
      return "undecodable";
    case Fate::unknown_client:
      return "unknown_client";
    case Fate::registered:
      return "registered";
    case Fate::registration_rate:
      return "registration_rate_exceeded";
    case Fate::memory_bound:
      return "memory_bound";
    case Fate::out_of_memory:
      return "out_of_memory";
    case Fate::not_saved:
      return "not_saved";
  }
  return "unknown";
}

std::optional<Fate> fate_of(const Outcome& outcome) noexcept {
  switch (outcome.refusal.kind) {
    case Refusal::Kind::none:
      break;
    case Refusal::Kind::undecodable:
      return Fate::undecodable;
    case Refusal::Kind::unknown_client:
      return Fate::unknown_client;
    case Refusal::Kind::duplicate:
      return Fate::duplicate;
    case Refusal::Kind::too_many_clients:
      return Fate::memory_bound;
    case Refusal::Kind::registration_rate:
      return Fate::registration_rate;
    case Refusal::Kind::out_of_memory:
      return Fate::out_of_memory;
    case Refusal::Kind::not_saved:
      return Fate::not_saved;
  }
  switch (outcome.reply.kind) {
    case Reply::Kind::none:
      return std::nullopt;
    case Reply::Kind::registration:
      return Fate::registered;
    case Reply::Kind::answer:
      return outcome.reply.from_cache ? Fate::answered_from_cache : Fate::computed;
    case Reply::Kind::notice:
      break;  // comes with its refusal, counted above
  }
  return std::nullopt;
}

void ReplyCounters::count(const Outcome& outcome) noexcept {
  if (const std::optional<Fate> fate = fate_of(outcome)) {
    count(*fate);
  }
}

void WorkerCounters::count_handled(const Outcome& outcome) noexcept {
  count(outcome);
  if (outcome.reply.newly_cached) {
    answers_cached.add();
  }
}

void ReplyCounters::count_send(bool ok, bool notice) noexcept {
  if (!ok) {
    send_failures.add();
    if (notice) {
      notice_failures.add();
    }
  } else if (notice) {
    notices_sent.add();
  } else {
    replies_sent.add();
  }
}

void RegistrarCounters::count_commit(std::chrono::nanoseconds took, bool ok) noexcept {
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

Totals sum(const ServerCounters& counters) noexcept {
  Totals totals;
  if (counters.state != nullptr) {
    totals.clients = static_cast<std::uint64_t>(counters.state->clients.registered());
  }
  const auto add = [&totals](const ReplyCounters& block) {
    for (std::size_t i = 0; i < kFates; ++i) {
      const auto fate = static_cast<Fate>(i);
      const std::uint64_t count = block.datagrams[i].read();
      if (is_drop(fate)) {
        totals.dropped += count;
      } else if (fate != Fate::registered) {
        totals.answers += count;
      }
    }
    // A refused datagram whose notice failed is one drop, counted with its fate. Read apart,
    // the two counts may each be a moment older than the other.
    const std::uint64_t failures = block.send_failures.read();
    totals.dropped += failures - std::min(block.notice_failures.read(), failures);
  };
  for (const WorkerCounters* worker : counters.workers) {
    add(*worker);
  }
  if (counters.registrar != nullptr) {
    add(*counters.registrar);
  }
  return totals;
}

}  // namespace circle::server
