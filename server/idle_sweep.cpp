/*
 * Walks the client table in resumable parts: cursor_ keeps the place between calls and is empty
 * when no pass runs. step() begins a pass when one is due and hands each part to
 * ClientTable::sweep() with swept_ and candidates_ to fill; the last part passes the candidates to
 * the table and sets when the next pass begins. report() works apart from the passes, comparing
 * the table's running totals with those it last logged.
 */
#include "server/idle_sweep.hpp"

#include <algorithm>

namespace circle::server {
namespace {

// Indexed by ForgetReason's value, so the order must match the enum's.
constexpr std::array<const char*, kForgetReasons> kReasonNames = {"idle", "memory_bound"};

}  // namespace

IdleSweep::IdleSweep(SharedState& state) : state_(state) {
  const ForgetRules& rules = state_.clients.rules();
  const ActivityClock::Ticks longest =
      ActivityClock::ticks_of(std::chrono::milliseconds(kLongestInterval));
  // An idle time under 8 ticks divides to 0, which the clamp raises to 1.
  interval_ =
      rules.idle == 0 ? longest : std::clamp<ActivityClock::Ticks>(rules.idle / 8, 1, longest);
  constexpr std::size_t kRecordsPerPart = kChunksPerPart * ClientTable::kChunk;
  swept_.forgotten.reserve(kRecordsPerPart);
  swept_.active.reserve(kRecordsPerPart);
  if (rules.makes_room()) {
    candidates_.reserve(ClientTable::kCandidates);
  }
}

bool IdleSweep::step() {
  return step(false);
}

void IdleSweep::finish_pass() {
  if (step(true)) {
    while (step(false)) {
    }
  }
}

bool IdleSweep::step(bool begin) {
  const ActivityClock::Ticks now = state_.activity.advance();
  ClientTable& clients = state_.clients;
  if (!cursor_) {
    if (!begin && now < next_pass_ && !clients.wants_candidates()) {
      return false;
    }
    pass_began_ = now;
    cursor_ = clients.first_chunk();
    candidates_.clear();
  }
  const ForgetRules& rules = clients.rules();
  const std::optional<ActivityClock::Ticks> idle_before =
      rules.idle == 0 ? std::nullopt : std::optional(now - rules.idle);
  cursor_ =
      clients.sweep(*cursor_, kChunksPerPart, idle_before, active_since_, swept_, candidates_);
  if (!cursor_) {
    clients.replace_candidates(candidates_);
    // The pass's start, not its end, so that the next pass also covers activity in chunks this one
    // had already visited.
    active_since_ = pass_began_;
    next_pass_ = pass_began_ + interval_;
  }
  return cursor_.has_value();
}

void IdleSweep::report(eventlog::Logger& log, bool now) {
  const ActivityClock::Ticks at = state_.activity.now();
  const ActivityClock::Ticks interval =
      ActivityClock::ticks_of(std::chrono::milliseconds(kReportInterval));
  for (std::size_t reason = 0; reason < kForgetReasons; ++reason) {
    const std::uint64_t count = state_.clients.forgotten(static_cast<ForgetReason>(reason));
    if (count == told_[reason]) {
      continue;
    }
    if (!now && told_at_[reason] && at - *told_at_[reason] < interval) {
      continue;
    }
    // Growth skipped earlier is still in the difference: told 5, now 8, logs 3.
    log.info("clients forgotten", "count", count - told_[reason], "reason", kReasonNames[reason]);
    told_[reason] = count;
    told_at_[reason] = at;
  }
}

}  // namespace circle::server
