// The entries that tell the operator about the state file while the server runs or starts:
// an I/O error that makes it suspect, a file of it that its path no longer names, and a file
// that holds more clients than the memory bound allows. Kept apart from the registrar and main,
// which only call them.
#pragma once

#include "eventlog/eventlog.hpp"
#include "server/admission.hpp"
#include "store/state_file.hpp"

namespace circle::server {

// Logs Error "state file suspect" with "path" and "error" (the I/O error) when the last
// commit to `state` made it suspect, so that the next group writes it again first; then
// Error "state file removed" or "state file replaced" with "path" for each file that the last
// commits found removed or replaced, and so wrote the state again for (or, when a "saving
// client" follows, could not).
void report_state_file(eventlog::Logger& log, store::StateFile& state);

// Logs Warning "state exceeds memory bound" with "clients" (those loaded), "bytes" (what
// they hold) and "limit" (the bound) when a state file loaded at start-up holds more than
// `limits` allows: every client is kept, and no new one is registered until some room is
// made.
void report_state_over_bound(eventlog::Logger& log, std::int64_t clients, std::uint64_t held_bytes,
                             const Limits& limits);

}  // namespace circle::server
