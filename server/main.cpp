// The circle server: answers the circle requests of any number of clients on one UDP socket,
// one datagram at a time, until it is killed.
#include <array>
#include <chrono>
#include <cstdio>
#include <string>

#include "eventlog/eventlog.hpp"
#include "net/net.hpp"
#include "options/options.hpp"
#include "protocol/datagram.hpp"
#include "server/admission.hpp"
#include "server/handler.hpp"
#include "server/memory.hpp"
#include "server/options.hpp"
#include "streams/streams.hpp"

namespace {

// Standard error is where the program reports its own trouble, so a failed write there has
// no one left to tell.
void write_error_output(const std::string& text) {
  (void)std::fputs(text.c_str(), stderr);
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
  const auto socket = net::Socket::bind(*address);
  if (!socket) {
    log.error("creating listening connection", "error", socket.error());
    return 1;
  }
  log.info("server listens incoming messages from clients");

  server::Handler handler(log, *limits);
  std::array<char, protocol::kReceiveLimit> buf{};
  net::Address sender;
  for (;;) {
    const auto received = socket->receive_from(buf, sender);
    if (!received) {
      log.error("receiving message from client", "error", received.error());
      continue;
    }
    const server::Reply reply = handler.handle({buf.data(), *received}, sender);
    if (reply) {
      handler.report(reply, socket->send_to(reply.payload, sender), sender);
    }
  }
}
