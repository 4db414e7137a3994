// The circle server: answers the circle requests of any number of clients with one worker per
// socket of a SO_REUSEPORT group (CIRCLE_SERVER_WORKERS; one plain socket for one worker),
// each taking the datagrams that are waiting in batches, until SIGTERM or SIGINT stops them.
// With CIRCLE_SERVER_STATE set it keeps its registrations in that state file across restarts;
// with CIRCLE_SERVER_METRICS set it serves its counters to a monitoring system; with
// CIRCLE_SERVER_XDP set its workers take their datagrams from a device's receive queues
// through AF_XDP; and under a service manager it reports how it goes every few seconds.
//
// main reads the command line and the settings and hands them to the Server
// (server/server.hpp), which opens, serves and stops. Its threads, in short: the workers
// (the first on this thread), the registrar, the log's writer, the signal watcher, the status
// reporter and the metrics endpoint's; server/server.hpp says what each owns and shares.
#include <cstddef>

#include "eventlog/eventlog.hpp"
#include "net/net.hpp"
#include "options/options.hpp"
#include "server/options.hpp"
#include "server/server.hpp"
#include "server/settings.hpp"
#include "streams/streams.hpp"

int main(int argc, char** argv) {
  using namespace circle;
  options::OptionSet set(argc > 0 ? argv[0] : "server");
  const server::Options chosen = server::declare_options(set);
  if (const auto status = streams::start_program(set, argc, argv)) {
    return *status;
  }
  if (chosen.help_requested) {
    streams::write_error_output(set.help());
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
  const auto address = net::resolve(chosen.listen_address);
  if (!address) {
    log.error("resolving server address", "error", address.error());
    return 1;
  }
  const auto server = server::Server::open(*settings, *address, log);
  if (!server) {
    return 1;
  }
  const auto signal = server->serve();
  if (!signal) {
    return 1;
  }
  server->stop(*signal);
  // No later entry will carry the counts of what the log held back or lost.
  log.write_pending_notices();
  return 0;
}
