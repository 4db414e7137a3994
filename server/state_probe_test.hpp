// For the tests and the fuzz target of the server's state: a worker's handler with a state of
// its own, and what they read of that state that the server itself never asks (a client's
// highest counter, an area cached), through the table's and the cache's own lookups.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "server/admission.hpp"
#include "server/handler.hpp"
#include "server/shared_state.hpp"

namespace circle::server {

class StateProbe {
 public:
  // The highest transmission counter accepted from client `client_number`: -1 before its
  // first accepted request, none when the number was never given out.
  [[nodiscard]] static std::optional<std::int64_t> highest_counter(SharedState& state,
                                                                   std::int64_t client_number) {
    ClientTable::Record* const client = state.clients.find(client_number);
    if (client == nullptr) {
      return std::nullopt;
    }
    const std::lock_guard lock(client->lock);
    return client->highest_counter;
  }

  // The area cached for request `request_number` of client `client_number`; 0 when there is
  // none.
  [[nodiscard]] static double cached(SharedState& state, std::int64_t client_number,
                                     std::int64_t request_number) {
    ClientTable::Record* const client = state.clients.find(client_number);
    if (client == nullptr) {
      return 0;
    }
    const std::lock_guard lock(client->lock);
    return state.answers.cached(client->answers, client_number, request_number);
  }
};

// One worker's handler on a state of its own, as a server of one worker without a state file
// has it: the state stays within `limits`; `clock` gives the time for the registration rate
// (none: the steady clock).
struct LoneWorker {
  explicit LoneWorker(const Limits& limits = {}, Admission::Clock::time_point (*clock)() = nullptr)
      : state(limits, clock) {}

  [[nodiscard]] std::int64_t registered() const noexcept { return state.clients.registered(); }
  [[nodiscard]] std::optional<std::int64_t> highest_counter(std::int64_t client_number) {
    return StateProbe::highest_counter(state, client_number);
  }
  [[nodiscard]] double cached(std::int64_t client_number, std::int64_t request_number) {
    return StateProbe::cached(state, client_number, request_number);
  }
  [[nodiscard]] const MemoryAccount& memory() const noexcept { return state.memory(); }

  SharedState state;
  Handler handler{state};
};

}  // namespace circle::server
