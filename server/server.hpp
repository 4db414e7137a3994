// The circle server as one piece, so that the program's main only reads its settings and
// wires them to it: it opens (the state and its file, the workers' sockets, the stop
// signals, the XDP path, the registrar, the metrics endpoint), serves until a stop signal,
// and stops in order.
//
// Its threads are the workers (worker 0 on the serving thread, the others on threads of
// their own), the registrar (with a state file) or the sweeper of idle clients (without),
// the log's writer, the signal watcher, the status reporter and the metrics endpoint's thread;
// what each owns and what it shares with whom, through which lock or atomic, is in
// docs/design.md ("The server's threads").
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
