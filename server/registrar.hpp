// The one writer of the state file, on a thread of its own: it owns the queue of the
// registrations that the workers take in (server/registration_queue.hpp), numbers them, stores
// them in one transaction per round, and only then gives them out and answers them. A commit
// that stalls (a slow or frozen disk) holds back registrations only: the workers go on
// answering the requests of registered clients. Loading the clients that the file keeps, at
// start-up, is the registrar's too (load_clients()).
#pragma once

#include <array>
#include <cstddef>
#include <thread>
#include <vector>

#include "eventlog/eventlog.hpp"
#include "net/batch.hpp"
#include "net/net.hpp"
#include "result/result.hpp"
#include "server/metrics.hpp"
#include "server/outcome.hpp"
#include "server/port.hpp"
#include "server/registration_queue.hpp"
#include "server/shared_state.hpp"
#include "store/state_file.hpp"

namespace circle::server {

// Takes over into `clients` the clients stored in `file` (numbers 0, 1, 2, ... with their
// addresses), as numbers given out already; from then on the registrar gives out the numbers
// after them. Call it once, before any worker serves. Fails, taking over nothing, when the
// stored numbers have a gap or an address does not read back.
[[nodiscard]] Status load_clients(const store::StateFile& file, ClientTable& clients);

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

  // One round: takes up to kMostPerCommit queued registrations (waiting for one when
  // `wait`), numbers them, stores them in one transaction and, once that is committed, gives
  // them out, sends their replies in one call and logs each in order ("new client", a
  // failed send). A commit that fails undoes them all: no reply, their numbers and tokens
  // given back, Error "saving client" once for the group. A commit that found the state
  // file removed or replaced says so first (server/state_report.hpp). A registration that the
  // memory bound has no room for is refused as "too many clients". Returns false once the queue is
  // closed and empty.
  bool commit_queued(bool wait);

  // Runs rounds on a thread of its own until stop(). Fails when the thread cannot start.
  [[nodiscard]] Status start();
  // Closes the queue and waits until every registration queued before is committed and
  // answered; then the thread ends.
  void stop();

  // What the registrar has counted so far: the registrations it decided (given out, refused
  // as "too many clients" or for want of memory, not saved), their replies, and its commits.
  // Written by the registrar's thread alone; other threads may read it while it runs.
  [[nodiscard]] const RegistrarCounters& counters() const noexcept { return counters_; }

 private:
  // Holds back a record for each sender of the round: its outcome a reply with the number it
  // got, with the row to store and the reply to send, or its refusal.
  void hold_back_round();
  // Stores the round's rows in one transaction, timed and counted, and tells of the state
  // file's path changes it found.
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
  net::ReplyBatch replies_;
  RegistrarCounters counters_;
  std::thread thread_;
};

}  // namespace circle::server
