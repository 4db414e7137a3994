// What every worker of the process shares: the operator's bounds with the account of the
// state's memory (server/admission.hpp), the answer cache (server/answer_cache.hpp) and the
// client table (server/client_table.hpp). One of it serves the whole process; each worker's
// handler (server/handler.hpp) and the registrar (server/registrar.hpp) work on it, and each
// part says which thread touches what and under which lock.
#pragma once

#include <cstdint>

#include "server/admission.hpp"
#include "server/answer_cache.hpp"
#include "server/client_table.hpp"
#include "server/memory.hpp"

namespace circle::server {

struct SharedState {
  // The state stays within `limits`; `clock` gives the time for the registration and notice
  // buckets (none: the steady clock).
  explicit SharedState(const Limits& limits = {}, Admission::Clock::time_point (*clock)() = nullptr)
      : admission(limits, clock), answers(admission.account()), clients(admission, answers) {}

  // The memory the state holds, as counted against the bound.
  [[nodiscard]] const MemoryAccount& memory() const noexcept { return admission.account(); }

  // The least bound on the state's memory under which a state with
  // `registrations_per_second` serves one client: what it holds before the first datagram
  // (the registration buckets), then the first client's record (its chunk and the index) and
  // its first answer cached. Under it every registration would be refused, or no answer ever
  // cached.
  [[nodiscard]] static std::uint64_t least_memory_bound(std::uint32_t registrations_per_second);

  // Declared in this order: the cache and the table count into the admission's account to
  // their end, and the table's records hold their answers for the cache.
  Admission admission;
  AnswerCache answers;
  ClientTable clients;
};

}  // namespace circle::server
