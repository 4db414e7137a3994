// What every worker of the process shares: the operator's bounds with the account of the
// state's memory (server/admission.hpp), the clock that dates the clients' activity
// (server/activity_clock.hpp), the answer cache (server/answer_cache.hpp) and the client table
// (server/client_table.hpp). One of it serves the whole process; each worker's handler
// (server/handler.hpp), the registrar (server/registrar.hpp) and the sweep of idle clients
// (server/idle_sweep.hpp) work on it, and each part says which thread touches what and under
// which lock.
#pragma once

#include <cstdint>

#include "server/activity_clock.hpp"
#include "server/admission.hpp"
#include "server/answer_cache.hpp"
#include "server/client_table.hpp"
#include "server/memory.hpp"

namespace circle::server {

struct SharedState {
  // The state stays within `limits`; `clock` gives the time for the registration and notice
  // buckets and the clients' activity (none: the steady clock).
  explicit SharedState(const Limits& limits = {}, Admission::Clock::time_point (*clock)() = nullptr)
      : admission(limits, clock),
        activity(clock),
        answers(admission.account()),
        clients(admission, answers, activity, forget_rules(limits)) {}

  // The memory the state holds, as counted against the bound.
  [[nodiscard]] const MemoryAccount& memory() const noexcept { return admission.account(); }

  // The least bound on the state's memory under which a state with
  // `registrations_per_second` serves one client: what it holds before the first datagram
  // (the registration buckets), then the first client's record (its chunk and the index) and
  // its first answer cached. Under it every registration would be refused, or no answer ever
  // cached.
  [[nodiscard]] static std::uint64_t least_memory_bound(std::uint32_t registrations_per_second);

  // The rules of forgetting that `limits` set, in ticks of the activity clock.
  [[nodiscard]] static ForgetRules forget_rules(const Limits& limits) noexcept;

  // Declared in this order: the cache and the table count into the admission's account to
  // their end, the table dates its records by the activity clock, and its records hold their
  // answers for the cache.
  Admission admission;
  ActivityClock activity;
  AnswerCache answers;
  ClientTable clients;
};

}  // namespace circle::server
