// The circle server: answers the circle requests of any number of clients with one worker per
// socket of a SO_REUSEPORT group (CIRCLE_SERVER_WORKERS; one plain socket for one worker),
// each taking the datagrams that are waiting in batches, until SIGTERM or SIGINT stops them.
// With CIRCLE_SERVER_STATE set it keeps its registrations in that state file across restarts;
// with CIRCLE_SERVER_METRICS set it serves its counters to a monitoring system, and under a
// service manager it reports how it goes every few seconds.
#include <array>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "eventlog/eventlog.hpp"
#include "net/net.hpp"
#include "net/signals.hpp"
#include "options/options.hpp"
#include "result/system_failure.hpp"
#include "server/admission.hpp"
#include "server/clients.hpp"
#include "server/handler.hpp"
#include "server/loop.hpp"
#include "server/memory.hpp"
#include "server/metrics.hpp"
#include "server/metrics_endpoint.hpp"
#include "server/options.hpp"
#include "server/registrar.hpp"
#include "server/service.hpp"
#include "server/settings.hpp"
#include "server/state_report.hpp"
#include "server/xdp_port.hpp"
#include "store/state_file.hpp"
#include "streams/streams.hpp"

namespace {

// How often systemctl status learns how the server goes: often enough to follow a change,
// one datagram per interval.
constexpr std::chrono::seconds kStatusInterval{5};

// Standard error is where the program reports its own trouble, so a failed write there has
// no one left to tell.
void write_error_output(const std::string& text) {
  (void)std::fputs(text.c_str(), stderr);
}

// Asks for `bytes` of receive and send buffer on every socket of the group, so that a burst
// from many clients waits in the buffer rather than being dropped; a system that caps the
// buffers below that is worth a Warning, since losses then cost clients a re-send each.
void tune_buffers(circle::eventlog::Logger& log,
                  const std::vector<circle::net::BoundSocket>& sockets, std::size_t bytes) {
  for (const circle::net::BoundSocket& socket : sockets) {
    const auto given = circle::net::set_buffer_sizes(socket, bytes);
    if (!given) {
      log.warn("setting socket buffers", "error", given.error());
      return;
    }
    if (given->receive < bytes || given->send < bytes) {
      // The same cap holds for every socket of the group: told once.
      log.warn("socket buffers capped", "asked", static_cast<std::uint64_t>(bytes), "receive",
               static_cast<std::uint64_t>(given->receive), "send",
               static_cast<std::uint64_t>(given->send));
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace circle;
  if (const Status opened = streams::open_standard_streams(); !opened) {
    write_error_output(opened.error().description() + "\n");
    return 1;
  }
  options::OptionSet set(argc > 0 ? argv[0] : "server");
  const server::Options chosen = server::declare_options(set);
  const options::Outcome outcome = set.parse(argc, argv);
  if (outcome.kind != options::Outcome::Kind::parsed) {
    write_error_output(outcome.error_output);
    return outcome.exit_status;
  }
  if (chosen.help_requested) {
    write_error_output(set.help());
  }

  // The serving never waits for the log: a writer thread of its own does, for every worker
  // and the registrar. A megabyte holds a few thousand entries, seconds of a flood at the
  // rate limit, for a reader that falls behind for a while; what does not fit is counted and
  // reported once it has room again.
  eventlog::Logger& log = eventlog::log({.queue_bytes = std::size_t{1} << 20});
  const auto settings = server::settings_from_environment();
  if (!settings) {
    log.error("reading server settings", "error", settings.error());
    return 1;
  }
  if (settings->limits.memory) {
    // Without it the bound would hold for the account but not for the process.
    if (const Status mapped = server::map_large_blocks_apart(); !mapped) {
      log.error("setting up the allocator", "error", mapped.error());
    }
  }
  const auto address = net::resolve(chosen.listen_address);
  if (!address) {
    log.error("resolving server address", "error", address.error());
    return 1;
  }

  server::Clients clients(settings->limits);
  std::optional<store::StateFile> state;
  if (!settings->state_path.empty()) {
    auto opened = store::StateFile::open(settings->state_path);
    if (!opened) {
      log.error("opening state", "error", opened.error());
      return 1;
    }
    state.emplace(std::move(*opened));
    if (const Status loaded = clients.keep_in(*state); !loaded) {
      log.error("opening state", "error", loaded.error());
      return 1;
    }
    server::report_state_over_bound(log, clients.registered(), clients.memory().used(),
                                    settings->limits);
  }

  // Through XDP a worker serves each receive queue of the device.
  std::optional<xdp::Device> device;
  if (!settings->xdp_device.empty()) {
    auto found = server::find_xdp_device(*settings);
    if (!found) {
      log.error("listening through XDP", "device", settings->xdp_device, "error", found.error());
      return 1;
    }
    device = std::move(*found);
  }
  const unsigned worker_count = device ? device->queues : settings->workers;

  // Every socket of the group is bound before any worker serves, so that the system never
  // spreads senders over a group that is still growing.
  auto sockets = net::bind_group(*address, worker_count);
  if (!sockets) {
    log.error("creating listening connection", "error", sockets.error());
    return 1;
  }
  tune_buffers(log, *sockets, settings->socket_buffer);
  // From here on SIGTERM and SIGINT end the loops in order; before, they end the process as
  // usual, which has nothing in hand to lose. No thread but the log's writer has started yet,
  // and it blocks every signal, as the blocking of the two signals requires.
  const auto stop = net::StopSignals::open(*sockets);
  if (!stop) {
    log.error("watching stop signals", "error", stop.error());
    return 1;
  }
  const auto local = sockets->front().local_address();
  if (!local) {
    log.error("creating listening connection", "error", local.error());
    return 1;
  }

  // The second door, before any worker serves; detached when `door` goes, at every end.
  std::unique_ptr<server::XdpDoor> door;
  if (device) {
    auto opened = server::XdpDoor::open(*device, *local, *sockets, *stop);
    if (!opened) {
      log.error("listening through XDP", "device", device->name, "error", opened.error());
      return 1;
    }
    door = std::move(*opened);
    door->report_attached(log);
  }

  // One port per worker, and the registrar replies through the first one's socket or queue.
  std::vector<std::unique_ptr<server::SocketPort>> socket_ports;
  std::vector<server::Port*> ports;
  for (std::size_t i = 0; i < sockets->size(); ++i) {
    if (door) {
      ports.push_back(&door->port(i));
    } else {
      socket_ports.push_back(std::make_unique<server::SocketPort>((*sockets)[i], *stop));
      ports.push_back(socket_ports.back().get());
    }
  }
  std::optional<server::Registrar> registrar;
  if (state) {
    registrar.emplace(clients, *state, door ? door->registrar_port() : *ports.front(), log);
    if (const Status started = registrar->start(); !started) {
      log.error("starting workers", "error", started.error());
      return 1;
    }
  }
  std::vector<std::unique_ptr<server::Handler>> handlers;
  std::vector<std::unique_ptr<server::Loop>> loops;
  for (server::Port* port : ports) {
    handlers.push_back(std::make_unique<server::Handler>(clients));
    loops.push_back(std::make_unique<server::Loop>(*handlers.back(), *port, log));
  }
  server::ServerCounters counters{{}, registrar ? &registrar->counters() : nullptr, &clients};
  for (const auto& loop : loops) {
    counters.workers.push_back(&loop->counters());
  }
  server::ServiceManager manager = server::ServiceManager::from_environment();
  // Before any worker serves: a server that cannot show its metrics does not start.
  std::unique_ptr<server::MetricsEndpoint> metrics;
  if (settings->metrics) {
    auto opened = server::MetricsEndpoint::open(
        *settings->metrics, {counters, &log, &manager, settings->limits.memory});
    if (!opened) {
      log.error("listening for metrics", "addr", settings->metrics->to_string(), "error",
                opened.error());
      return 1;
    }
    metrics = std::move(*opened);
  }
  // The first worker runs on this thread, the others on threads of their own.
  std::vector<std::thread> workers;
  for (std::size_t i = 1; i < loops.size(); ++i) {
    try {
      workers.emplace_back([loop = loops[i].get()] { (void)loop->run(); });
    } catch (const std::system_error& failed) {
      log.error(
          "starting workers", "error",
          system_failure("start the thread of worker " + std::to_string(i), failed.code().value()));
      stop->stop(SIGTERM);
      for (std::thread& worker : workers) {
        worker.join();
      }
      return 1;
    }
  }

  const std::string listening = local->to_string();
  log.info("server listens incoming messages from clients", "addr", listening, "workers",
           static_cast<std::uint64_t>(worker_count));
  if (const Status ready = manager.ready(listening); !ready) {
    log.error("notifying service manager", "error", ready.error());
  }
  std::optional<server::StatusReporter> status;
  if (manager.listening()) {
    status.emplace(manager, kStatusInterval, server::status_of(listening, counters), log);
    // Serving matters more than the status line: without its thread the server serves on.
    if (const Status started = status->start(); !started) {
      log.error("notifying service manager", "error", started.error());
    }
  }

  const int signal = loops.front()->run();
  for (std::thread& worker : workers) {
    worker.join();
  }
  // Every worker has finished its batch; what they queued is committed and answered now.
  if (registrar) {
    registrar->stop();
  }
  status.reset();
  metrics.reset();

  if (door) {
    door->report_detached(log);
    door.reset();
  }
  log.info("server stops", "signal", net::StopSignals::name(signal));
  if (const Status stopping = manager.stopping(); !stopping) {
    log.error("notifying service manager", "error", stopping.error());
  }
  if (state) {
    if (const Status closed = state->close(); !closed) {
      log.error("closing state", "error", closed.error());
    }
  }
  // No later entry will carry the counts of what the log held back or lost.
  log.write_pending_notices();
  return 0;
}
