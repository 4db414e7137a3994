#include "server/state_report.hpp"

#include <optional>

namespace circle::server {

void report_state_file(eventlog::Logger& log, store::StateFile& state) {
  if (const std::optional<Error> cause = state.take_suspicion()) {
    log.error(eventlog::rate_limited, "state file suspect", "path", state.path(), "error", *cause);
  }
  for (const store::PathChange& change : state.take_path_changes()) {
    // Each batch of registrations looks again while the state cannot be written again, so a
    // sender flooding "conn" would decide how often this is said.
    log.error(eventlog::rate_limited,
              change.kind == store::PathChange::Kind::removed ? "state file removed"
                                                              : "state file replaced",
              "path", change.path);
  }
}

void report_state_over_bound(eventlog::Logger& log, std::int64_t clients, std::uint64_t held_bytes,
                             const Limits& limits) {
  if (limits.memory && held_bytes > *limits.memory) {
    log.warn("state exceeds memory bound", "clients", clients, "bytes", held_bytes, "limit",
             *limits.memory);
  }
}

}  // namespace circle::server
