// The one writer of the state file, on a thread of its own: it owns the queue of the
// registrations that the workers take in (server/registration_queue.hpp), numbers them, stores
// them in one transaction per round, and only then gives them out and answers them. A commit
// that stalls (a slow or frozen disk) holds back registrations only: the workers go on
// answering the requests of registered clients. Its thread also sweeps the idle clients
// (server/idle_sweep.hpp), a part of a pass per round, and the same transaction removes the
// rows of the clients forgotten and writes the last activity of those active. Loading the
// clients that the file keeps, at start-up, is the registrar's too (load_clients()).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "eventlog/eventlog.hpp"
#include "net/batch.hpp"
#include "net/net.hpp"
#include "result/result.hpp"
#include "server/idle_sweep.hpp"
#include "server/metrics.hpp"
#include "server/outcome.hpp"
#include "server/port.hpp"
#include "server/registration_queue.hpp"
#include "server/shared_state.hpp"
#include "store/state_file.hpp"

namespace circle::server {

// Takes over into the client table of `state` the clients stored in `file` with their
// addresses and last activities, as numbers given out already; from then on the registrar
// gives out the numbers after the file's next number. A client idle beyond the idle time
// (while the server was down) is forgotten at once: counted, not taken over, and its number
// added to `expired`, whose rows the registrar removes (Registrar::remove()). Call it once,
// before any worker serves. Fails, taking over nothing, when a stored number is not below the
// next or an address does not read back.
[[nodiscard]] Status load_clients(const store::StateFile& file, SharedState& state,
                                  std::vector<std::int64_t>& expired);

class Registrar {
 public:
  // The most registrations stored in one transaction.
  static constexpr std::size_t kMostPerCommit = 1024;

  // Commits the registrations queued in queue() to `file`, whose clients `state` has taken
  // over (load_clients()), replies through `port` and logs to `log`; all must outlive the
  // registrar.
  Registrar(SharedState& state, store::StateFile& file, Port& port, eventlog::Logger& log);
  Registrar(const Registrar&) = delete;
  Registrar& operator=(const Registrar&) = delete;
  // Stops it, as stop() does.
  ~Registrar();

  // Where the workers' handlers queue the registrations they take in (server/handler.hpp).
  [[nodiscard]] RegistrationQueue& queue() noexcept { return queue_; }

  // Removes the rows of the clients `numbers` with the next commit (those load_clients()
  // found expired).
  void remove(const std::vector<std::int64_t>& numbers);

  // One round: takes up to kMostPerCommit queued registrations (waiting for one when
  // `wait`, at most a tick of the activity clock), sweeps a part of the clients when a pass
  // is due or under way, numbers the registrations, stores them in one transaction with the
  // rows to remove and the activities to write and, once that is committed, gives them out,
  // sends their replies in one call and logs each in order ("new client", a failed send). A
  // commit that fails undoes the registrations: no reply, their numbers and tokens given
  // back, Error "saving client" once for the group; the rows to remove and the activities
  // wait for the next commit, and no part is swept until then. A commit that found the state
  // file removed or replaced says so first (server/state_report.hpp). A registration that the
  // memory bound has no room for, even once the clients idle the longest are forgotten, is
  // refused as "too many clients". Tells "clients forgotten" at most once a minute. Returns
  // false once the queue is closed and empty.
  bool commit_queued(bool wait);

  // Runs rounds on a thread of its own until stop(). Fails when the thread cannot start.
  [[nodiscard]] Status start();
  // Closes the queue and waits until every registration queued before is committed and
  // answered, with the rows to remove; then the thread ends.
  void stop();

  // What the registrar has counted so far: the registrations it decided (given out, refused
  // as "too many clients" or for want of memory, not saved), their replies, and its commits.
  // Written by the registrar's thread alone; other threads may read it while it runs.
  [[nodiscard]] const RegistrarCounters& counters() const noexcept { return counters_; }

 private:
  // Holds back a record for each sender of the round: its outcome a reply with the number it
  // got, with the row to store and the reply to send, or its refusal.
  void hold_back_round();
  // Sweeps a part of the clients, unless what the part before found is still to be
  // committed.
  void sweep_part();
  // Stores the round's rows and the upkeep in one transaction, timed and counted, and tells
  // of the state file's path changes it found; once committed, gives the pages of the rows
  // removed back to the file system.
  [[nodiscard]] Status commit_round();
  // Undoes the round whose commit failed with `failure`: its records, tokens and replies.
  void undo_round(const Error& failure);

  SharedState& state_;
  store::StateFile& file_;
  Port& port_;
  eventlog::Logger& log_;
  RegistrationQueue queue_;
  std::vector<net::Address> senders_;  // the round's
  std::vector<Outcome> outcomes_;      // by the senders' places
  std::vector<std::array<char, net::kMaxAddressText>> texts_;
  std::vector<store::ClientRow> rows_;
  std::vector<store::Upkeep::Activity> activities_;  // the sweep's, for the commit
  IdleSweep sweep_;
  net::ReplyBatch replies_;
  RegistrarCounters counters_;
  std::thread thread_;
  bool stopped_ = false;
};

}  // namespace circle::server
