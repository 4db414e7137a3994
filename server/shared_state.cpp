#include "server/shared_state.hpp"

#include <optional>

namespace circle::server {

std::uint64_t SharedState::least_memory_bound(std::uint32_t registrations_per_second) {
  // Measured on an empty state of the same kind, so that the figure is the one its own
  // admission counts.
  const SharedState empty(Limits{std::nullopt, registrations_per_second});
  return empty.memory().used() + ClientTable::first_record_bytes() +
         AnswerCache::first_answer_bytes();
}

}  // namespace circle::server
