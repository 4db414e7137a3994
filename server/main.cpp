// The circle server: answers the circle requests of any number of clients on one UDP socket,
// taking the datagrams that are waiting in batches, until SIGTERM or SIGINT stops it. With
// CIRCLE_SERVER_STATE set it keeps its registrations in that state file across restarts.
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "eventlog/eventlog.hpp"
#include "net/net.hpp"
#include "net/signals.hpp"
#include "options/options.hpp"
#include "server/admission.hpp"
#include "server/handler.hpp"
#include "server/loop.hpp"
#include "server/memory.hpp"
#include "server/metrics_endpoint.hpp"
#include "server/options.hpp"
#include "server/service.hpp"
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

// The state file's path from the environment; empty: the state is kept in memory only.
std::string state_path() {
  const char* path = std::getenv("CIRCLE_SERVER_STATE");
  return path != nullptr ? path : "";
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

  // A reader of the log that keeps up is scheduled well within 50 ms even on a busy machine;
  // one that has stalled costs the server 50 ms once, not per entry, and clients re-send
  // only after 5 s, so they never notice.
  eventlog::Logger& log = eventlog::log({.write_bound = std::chrono::milliseconds(50)});
  // The operator's bounds on the state: a malformed one is a mistake to fix before serving,
  // not one to serve without.
  const auto limits = server::limits_from_environment();
  if (!limits) {
    log.error("reading server settings", "error", limits.error());
    return 1;
  }
  const auto metrics_address = server::metrics_address_from_environment();
  if (!metrics_address) {
    log.error("reading server settings", "error", metrics_address.error());
    return 1;
  }
  if (limits->memory) {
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

  server::Handler handler(log, *limits);
  std::optional<store::StateFile> state;
  if (const std::string path = state_path(); !path.empty()) {
    auto opened = store::StateFile::open(path);
    if (!opened) {
      log.error("opening state", "error", opened.error());
      return 1;
    }
    state.emplace(std::move(*opened));
    if (const Status loaded = handler.keep_in(*state); !loaded) {
      log.error("opening state", "error", loaded.error());
      return 1;
    }
  }

  const auto socket = net::Socket::bind(*address);
  if (!socket) {
    log.error("creating listening connection", "error", socket.error());
    return 1;
  }
  // From here on SIGTERM and SIGINT end the loop in order; before, they end the process as
  // usual, which has nothing in hand to lose. The process has no other thread yet, as the
  // blocking of the two signals requires.
  const auto stop = net::StopSignals::open(*socket);
  if (!stop) {
    log.error("watching stop signals", "error", stop.error());
    return 1;
  }
  const auto local = socket->local_address();
  if (!local) {
    log.error("creating listening connection", "error", local.error());
    return 1;
  }
  const std::string listening = local->to_string();

  server::SocketPort port(*socket, *stop);
  server::Loop loop(handler, port, log);
  server::ServiceManager manager = server::ServiceManager::from_environment();
  // Threads from here on: the stop signals are blocked, and every thread inherits that.
  std::unique_ptr<server::MetricsEndpoint> metrics;
  if (*metrics_address) {
    auto opened = server::MetricsEndpoint::open(
        **metrics_address, {{&loop.counters()}, &log, &manager, limits->memory});
    if (!opened) {
      log.error("listening for metrics", "addr", (*metrics_address)->to_string(), "error",
                opened.error());
      return 1;
    }
    metrics = std::move(*opened);
  }
  log.info("server listens incoming messages from clients", "addr", listening);
  if (const Status ready = manager.ready(listening); !ready) {
    log.error("notifying service manager", "error", ready.error());
  }
  std::optional<server::StatusReporter> status;
  if (manager.listening()) {
    status.emplace(manager, kStatusInterval, server::status_of(listening, {&loop.counters()}));
  }

  const int signal = loop.run();

  status.reset();
  metrics.reset();
  log.info("server stops", "signal", net::StopSignals::name(signal));
  if (const Status stopping = manager.stopping(); !stopping) {
    log.error("notifying service manager", "error", stopping.error());
  }
  if (state) {
    if (const Status closed = state->close(); !closed) {
      log.error("closing state", "error", closed.error());
    }
  }
  return 0;
}
