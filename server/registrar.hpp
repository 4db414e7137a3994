// The one writer of the state file: the registrations that the workers queue (server/clients.hpp)
// are numbered, stored in one transaction per round, and only then given out and answered.
// It runs on a thread of its own, so a commit that stalls (a slow or frozen disk) holds back
// registrations only: the workers go on answering the requests of registered clients.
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
#include "server/clients.hpp"
#include "server/loop.hpp"
#include "server/metrics.hpp"
#include "store/state_file.hpp"

namespace circle::server {

class Registrar {
 public:
  // The most registrations stored in one transaction.
  static constexpr std::size_t kMostPerCommit = 1024;

  // Commits the registrations queued in `clients` to `state` (which `clients` keeps in),
  // replies through `port` and logs to `log`; all must outlive the registrar.
  Registrar(Clients& clients, store::StateFile& state, Port& port, eventlog::Logger& log);
  Registrar(const Registrar&) = delete;
  Registrar& operator=(const Registrar&) = delete;
  // Stops it, as stop() does.
  ~Registrar();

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
  // as "too many clients" or for want of memory), their replies, and its commits. Written by
  // the registrar's thread alone; other threads may read it while it runs.
  [[nodiscard]] const LoopCounters& counters() const noexcept { return counters_; }

 private:
  Clients& clients_;
  store::StateFile& state_;
  Port& port_;
  eventlog::Logger& log_;
  std::vector<net::Address> senders_;
  // Per sender of the round: the refusal, if it got no number.
  std::vector<Refusal> refusals_;
  std::vector<std::int64_t> numbers_;  // and the number it got otherwise
  std::vector<std::array<char, net::kMaxAddressText>> texts_;
  std::vector<store::ClientRow> rows_;
  net::ReplyBatch replies_;
  LoopCounters counters_;
  std::thread thread_;
};

}  // namespace circle::server
