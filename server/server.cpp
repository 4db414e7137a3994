#include "server/server.hpp"

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include "result/system_failure.hpp"
#include "server/memory.hpp"
#include "server/state_report.hpp"

namespace circle::server {
namespace {

// How often systemctl status learns how the server goes: often enough to follow a change,
// one datagram per interval.
constexpr std::chrono::seconds kStatusInterval{5};

// Asks for `bytes` of receive and send buffer on every socket of the group, so that a burst
// from many clients waits in the buffer rather than being dropped; a system that caps the
// buffers below that is worth a Warning, since losses then cost clients a re-send each.
void tune_buffers(eventlog::Logger& log, const std::vector<net::BoundSocket>& sockets,
                  std::size_t bytes) {
  for (const net::BoundSocket& socket : sockets) {
    const auto given = net::set_buffer_sizes(socket, bytes);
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

Server::Server(const Settings& settings, eventlog::Logger& log)
    : log_(log),
      settings_(settings),
      state_(settings.limits),
      manager_(ServiceManager::from_environment()) {}

Server::~Server() = default;

std::unique_ptr<Server> Server::open(const Settings& settings, const net::Address& listen,
                                     eventlog::Logger& log) {
  if (settings.limits.memory) {
    // Without it the bound would hold for the account but not for the process.
    if (const Status mapped = map_large_blocks_apart(); !mapped) {
      log.error("setting up the allocator", "error", mapped.error());
    }
    if (const Status shared = share_allocator_arenas(); !shared) {
      log.error("setting up the allocator", "error", shared.error());
    }
  }
  std::unique_ptr<Server> server(new Server(settings, log));
  if (!server->open_state() || !server->find_device() || !server->open_sockets(listen) ||
      !server->open_door() || !server->open_workers() || !server->open_metrics()) {
    return nullptr;
  }
  return server;
}

bool Server::open_state() {
  if (settings_.state_path.empty()) {
    return true;
  }
  auto opened = store::StateFile::open(settings_.state_path);
  if (!opened) {
    log_.error("opening state", "error", opened.error());
    return false;
  }
  file_.emplace(std::move(*opened));
  if (const Status loaded = load_clients(*file_, state_, expired_); !loaded) {
    log_.error("opening state", "error", loaded.error());
    return false;
  }
  report_state_over_bound(log_, state_.clients.live(), state_.memory().used(), settings_.limits);
  return true;
}

bool Server::find_device() {
  if (settings_.xdp_device.empty()) {
    return true;
  }
  auto found = find_xdp_device(settings_);
  if (!found) {
    log_.error("listening through XDP", "device", settings_.xdp_device, "error", found.error());
    return false;
  }
  device_.emplace(std::move(*found));
  // Through XDP a worker serves each receive queue of the device.
  settings_.workers = device_->queues;
  return true;
}

bool Server::open_sockets(const net::Address& listen) {
  // Every socket of the group is bound before any worker serves, so that the system never
  // spreads senders over a group that is still growing.
  auto sockets = net::bind_group(listen, settings_.workers);
  if (!sockets) {
    log_.error("creating listening connection", "error", sockets.error());
    return false;
  }
  sockets_ = std::move(*sockets);
  tune_buffers(log_, sockets_, settings_.socket_buffer);
  // From here on SIGTERM and SIGINT end the loops in order; before, they end the process as
  // usual, which has nothing in hand to lose. No thread but the log's writer has started yet,
  // and it blocks every signal, as the blocking of the two signals requires.
  auto stop = net::StopSignals::open(sockets_);
  if (!stop) {
    log_.error("watching stop signals", "error", stop.error());
    return false;
  }
  stop_.emplace(std::move(*stop));
  const auto local = sockets_.front().local_address();
  if (!local) {
    log_.error("creating listening connection", "error", local.error());
    return false;
  }
  local_ = *local;
  listening_ = local->to_string();
  return true;
}

bool Server::open_door() {
  // Before any worker serves: until the program hands frames over, the server's datagrams
  // reach its sockets.
  if (!device_) {
    return true;
  }
  // Only a registrar (there is one with a state file) answers along the ways back.
  auto opened = XdpDoor::open(*device_, local_, sockets_, *stop_, file_.has_value());
  if (!opened) {
    log_.error("listening through XDP", "device", device_->name, "error", opened.error());
    return false;
  }
  door_ = std::move(*opened);
  door_->report_attached(log_);
  return true;
}

bool Server::open_workers() {
  // One port per worker: its queue's through XDP, its socket's otherwise. The registrar
  // replies through the first worker's socket, or through the door's send-only port.
  for (std::size_t i = 0; i < sockets_.size(); ++i) {
    if (door_) {
      ports_.push_back(&door_->port(i));
    } else {
      socket_ports_.push_back(std::make_unique<SocketPort>(sockets_[i], *stop_));
      ports_.push_back(socket_ports_.back().get());
    }
  }
  RegistrationQueue* queue = nullptr;
  if (file_) {
    registrar_.emplace(state_, *file_, door_ ? door_->registrar_port() : *ports_.front(), log_);
    // The clients that expired while the server was down leave the file with its first commit.
    registrar_->remove(std::exchange(expired_, {}));
    if (const Status started = registrar_->start(); !started) {
      log_.error("starting workers", "error", started.error());
      return false;
    }
    queue = &registrar_->queue();
  } else if (settings_.limits.client_idle.count() != 0) {
    // Without a state file the idle clients are swept on a thread of their own.
    sweeper_.emplace(state_, log_);
    if (const Status started = sweeper_->start(); !started) {
      log_.error("starting workers", "error", started.error());
      return false;
    }
  }
  for (Port* port : ports_) {
    handlers_.push_back(std::make_unique<Handler>(state_, queue));
    loops_.push_back(std::make_unique<Loop>(*handlers_.back(), *port, log_, ignored_,
                                            door_ ? kXdpBatchSize : net::kBatchSize));
  }
  counters_ = {{}, registrar_ ? &registrar_->counters() : nullptr, &state_};
  for (const auto& loop : loops_) {
    counters_.workers.push_back(&loop->counters());
  }
  return true;
}

bool Server::open_metrics() {
  // Before any worker serves: a server that cannot show its metrics does not start.
  if (!settings_.metrics) {
    return true;
  }
  auto opened = MetricsEndpoint::open(*settings_.metrics,
                                      {counters_, &log_, &manager_, settings_.limits.memory});
  if (!opened) {
    log_.error("listening for metrics", "addr", settings_.metrics->to_string(), "error",
               opened.error());
    return false;
  }
  metrics_ = std::move(*opened);
  return true;
}

std::optional<int> Server::serve() {
  if (!start_workers()) {
    return std::nullopt;
  }
  announce();
  const int signal = loops_.front()->run();
  // A health check during the stop sees it at once, not only when the endpoint closes.
  if (metrics_) {
    metrics_->set_health(Health::stopping);
  }
  for (std::thread& worker : workers_) {
    worker.join();
  }
  workers_.clear();
  return signal;
}

bool Server::start_workers() {
  // The first worker runs on the serving thread, the others on threads of their own.
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    try {
      workers_.emplace_back([loop = loops_[i].get()] { (void)loop->run(); });
    } catch (const std::system_error& failed) {
      log_.error(
          "starting workers", "error",
          system_failure("start the thread of worker " + std::to_string(i), failed.code().value()));
      stop_->stop(SIGTERM);
      for (std::thread& worker : workers_) {
        worker.join();
      }
      workers_.clear();
      return false;
    }
  }
  return true;
}

void Server::announce() {
  // The memory bound is told with the address: without CIRCLE_SERVER_MEMORY it is the
  // server's own choice, from the memory that the process may use.
  const std::string client_idle = duration_text(settings_.limits.client_idle);
  if (settings_.limits.memory) {
    log_.info("server listens incoming messages from clients", "addr", listening_, "workers",
              static_cast<std::uint64_t>(settings_.workers), "memory_bound",
              *settings_.limits.memory, "client_idle", client_idle);
  } else {
    log_.info("server listens incoming messages from clients", "addr", listening_, "workers",
              static_cast<std::uint64_t>(settings_.workers), "client_idle", client_idle);
  }
  if (metrics_) {
    metrics_->set_health(Health::serving);
  }
  if (const Status ready = manager_.ready(listening_); !ready) {
    log_.error("notifying service manager", "error", ready.error());
  }
  if (manager_.listening()) {
    status_.emplace(manager_, kStatusInterval, status_of(listening_, counters_), log_);
    // Serving matters more than the status line: without its thread the server serves on.
    if (const Status started = status_->start(); !started) {
      log_.error("notifying service manager", "error", started.error());
    }
  }
}

void Server::stop(int signal) {
  // Every worker has finished its batch; what they queued is committed and answered now.
  if (registrar_) {
    registrar_->stop();
  }
  if (sweeper_) {
    sweeper_->stop();
  }
  status_.reset();
  metrics_.reset();
  if (door_) {
    door_->report_detached(log_);
    door_.reset();
  }
  log_.info("server stops", "signal", net::StopSignals::name(signal));
  if (const Status stopping = manager_.stopping(); !stopping) {
    log_.error("notifying service manager", "error", stopping.error());
  }
  if (file_) {
    if (const Status closed = file_->close(); !closed) {
      log_.error("closing state", "error", closed.error());
    }
  }
}

}  // namespace circle::server
