// The sweep of the clients: passes over the client table (server/client_table.hpp), each in
// small parts, that forget the clients idle for the idle time, find those active since the
// pass before (for the state file) and the clients idle the longest (for the memory bound:
// ClientTable::make_room()); and the Info entry that tells how many were forgotten.
//
// It runs on one thread, never a worker's: the registrar's with a state file
// (server/registrar.hpp), whose group commits then remove the forgotten clients' rows and
// write the activities found, and otherwise the sweeper's (server/sweeper.hpp). A part holds
// the registration lock and takes each record's lock only to forget it, so a worker waits for
// it at most for the forgetting of one client (or, without a state file, of one part's
// clients, should it register then).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "eventlog/eventlog.hpp"
#include "server/activity_clock.hpp"
#include "server/client_table.hpp"
#include "server/shared_state.hpp"

namespace circle::server {

class IdleSweep {
 public:
  // The chunks of records a part of a pass visits: 1024 records.
  static constexpr std::size_t kChunksPerPart = 16;
  // The longest time between two passes, and so how old a client's last activity in the
  // state file may be.
  static constexpr std::chrono::seconds kLongestInterval{60};
  // How often "clients forgotten" may be told, for each reason.
  static constexpr std::chrono::seconds kReportInterval{60};

  // Sweeps `state`, which must outlive it. Its buffers are taken now, so that a part never
  // allocates.
  explicit IdleSweep(SharedState& state);

  // Moves the activity clock on and, when a pass is due (an eighth of the idle time after the
  // last one began, at most kLongestInterval) or under way, sweeps its next part, adding what
  // it found to swept(). True while a pass is under way: its next part is due at once.
  bool step();
  // Sweeps what is left of the pass under way, or a whole pass at once: for a registration at
  // the memory bound that found no candidate left to make room.
  void finish_pass();
  [[nodiscard]] bool under_way() const noexcept { return cursor_.has_value(); }
  // What the parts swept so far found; emptied by whoever takes it.
  [[nodiscard]] ClientTable::Swept& swept() noexcept { return swept_; }

  // Logs Info "clients forgotten" with "count" and "reason" for each reason whose count grew
  // since it was last told, at most once in kReportInterval for each; at once when `now`.
  void report(eventlog::Logger& log, bool now = false);

 private:
  // step(), a pass begun now when `begin` whether one is due or not.
  bool step(bool begin);

  SharedState& state_;
  ActivityClock::Ticks interval_;
  std::optional<std::uint64_t> cursor_;  // the next part's first chunk; none between passes
  ActivityClock::Ticks pass_began_ = 0;
  ActivityClock::Ticks next_pass_ = 0;
  ActivityClock::Ticks active_since_ = ActivityClock::kStart;
  std::vector<ClientTable::Candidate> candidates_;  // a heap, as the pass finds them
  ClientTable::Swept swept_;
  std::array<std::uint64_t, kForgetReasons> told_{};
  std::array<std::optional<ActivityClock::Ticks>, kForgetReasons> told_at_{};
};

}  // namespace circle::server
