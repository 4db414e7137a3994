// The circle server as one piece, so that the program's main only reads its settings and
// wires them to it: it opens (the state and its file, the workers' sockets, the stop
// signals, the XDP path, the registrar, the metrics endpoint), serves until a stop signal,
// and stops in order.
//
// Its threads, what each owns, and what it shares with whom through which lock or atomic
// (docs/design.md has the whole table):
//
//   worker 0 (this thread), workers 1 to N-1 (threads of their own)
//       own: a Loop, its Handler (decoder, reply buffer), batches and WorkerCounters, and the
//            receive on its socket.
//       share: the SharedState — a record under the record's spin lock, a map shard under its
//            mutex, the registration lock (only without a state file), the account's and the
//            buckets' atomics and mutexes; the registration queue's mutex; the ignored
//            signals' mutex (IgnoredSignals, on a signal to ignore); the log's queue.
//            Worker 0's socket takes the registrar's sends beside its own.
//       through XDP (worker i on receive queue i) also own: an XdpPort, the receive and fill
//            rings of queue i; share: queue i's transmit side under its send mutex (queue 0's
//            with the registrar), the ReturnPaths under its mutex, a dropped-frames atomic.
//   registrar (with a state file)
//       owns: the StateFile, the round's buffers, its RegistrarCounters, the sweep of idle
//            clients (the activity clock's ticks, the passes over the table).
//       shares: the queue (mutex, condition variable), the registration lock, each record's
//            lock to forget it, the map shards' mutexes, the readers' sequences (atomics, to
//            free a chunk), worker 0's socket (sends), the log's queue; through XDP its
//            send-only XdpReplyPort on queue 0's transmit side (the send mutex), the
//            ReturnPaths (read, under its mutex).
//   sweeper (without a state file, when idle clients are forgotten): the sweep of idle
//       clients; shares what the registrar's sweep shares, and the registration lock with
//       the workers.
//   log writer: the log's sink; shares the log's queue (a mutex and condition variables).
//   signal watcher (net/signals.hpp): shares the stop and ignored-signal notes (atomics), the
//       sockets (shut down on a stop; a wake-up datagram sent from the first).
//   status reporter: the status socket; reads the counters and the count of clients
//       (relaxed atomics).
//   metrics endpoint (one thread, waiting on every connection with epoll): its connections;
//       reads the counters, the account, the log's and the service manager's counts and the
//       health that serve() sets (atomics); its complaints go into the log's queue.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "eventlog/eventlog.hpp"
#include "net/net.hpp"
#include "net/signals.hpp"
#include "server/handler.hpp"
#include "server/ignored_signals.hpp"
#include "server/loop.hpp"
#include "server/metrics.hpp"
#include "server/metrics_endpoint.hpp"
#include "server/port.hpp"
#include "server/registrar.hpp"
#include "server/service.hpp"
#include "server/settings.hpp"
#include "server/shared_state.hpp"
#include "server/sweeper.hpp"
#include "server/xdp_port.hpp"
#include "store/state_file.hpp"
#include "xdp/program.hpp"

namespace circle::server {

class Server {
 public:
  // Opens the server that `settings` describe on `listen`, logging to `log`, which must
  // outlive it: the allocator set up for the memory bound, the state loaded from its file (if
  // any), every worker's socket bound, the stop signals watched, the XDP path attached (with
  // CIRCLE_SERVER_XDP: a worker per receive queue of its device, "XDP path attached"), the
  // registrar started and the metrics endpoint listening, in that order; no worker serves
  // yet. None when a step fails, once its failure is logged ("opening state", "listening
  // through XDP", "creating listening connection", "watching stop signals", "starting
  // workers", "listening for metrics").
  [[nodiscard]] static std::unique_ptr<Server> open(const Settings& settings,
                                                    const net::Address& listen,
                                                    eventlog::Logger& log);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Serves until a stop signal comes: starts the other workers' threads, logs "server
  // listens incoming messages from clients", turns the metrics endpoint's health to serving,
  // tells the service manager it is ready and starts the status reporter, then runs the first
  // worker on this thread; once the signal has come, the health is stopping and every worker
  // has finished its batch. Returns the signal; none when a worker could not start (logged as
  // "starting workers"), once the others have stopped.
  [[nodiscard]] std::optional<int> serve();

  // The orderly end after serve() returned `signal`: what the workers queued is committed and
  // answered, the status reporter and the metrics endpoint end, the XDP path is detached
  // ("XDP path detached"), "server stops" is logged and the service manager told, and the
  // state file is closed.
  void stop(int signal);

 private:
  Server(const Settings& settings, eventlog::Logger& log);

  // The steps of open(), each logging its own failure.
  [[nodiscard]] bool open_state();
  [[nodiscard]] bool find_device();
  [[nodiscard]] bool open_sockets(const net::Address& listen);
  [[nodiscard]] bool open_door();
  [[nodiscard]] bool open_workers();
  [[nodiscard]] bool open_metrics();
  // The steps of serve().
  [[nodiscard]] bool start_workers();
  void announce();

  eventlog::Logger& log_;
  Settings settings_;
  SharedState state_;
  std::optional<store::StateFile> file_;
  std::vector<net::BoundSocket> sockets_;
  std::optional<net::StopSignals> stop_;
  net::Address local_;                 // the address the system gave the first socket
  std::string listening_;              // local_ as the log and the status line say it
  std::optional<xdp::Device> device_;  // CIRCLE_SERVER_XDP's; none: the sockets alone
  // The XDP path, after the sockets and the signals that its ports use and before the loops
  // and the registrar that use its ports: destroyed after them, it detaches the program.
  std::unique_ptr<XdpDoor> door_;
  std::vector<std::unique_ptr<SocketPort>> socket_ports_;  // one per worker, without XDP
  std::vector<Port*> ports_;                               // each worker's, by either door
  std::optional<Registrar> registrar_;                     // none: no state file
  std::vector<std::int64_t> expired_;  // the file's, for the registrar to remove
  std::optional<Sweeper> sweeper_;     // none: a state file, or nothing forgotten
  std::vector<std::unique_ptr<Handler>> handlers_;
  IgnoredSignals ignored_;  // how often the loops tell of a signal they ignore, for all of them
  std::vector<std::unique_ptr<Loop>> loops_;
  ServerCounters counters_;
  ServiceManager manager_;
  std::unique_ptr<MetricsEndpoint> metrics_;
  std::vector<std::thread> workers_;  // the loops after the first, which runs in serve()
  std::optional<StatusReporter> status_;
};

}  // namespace circle::server
