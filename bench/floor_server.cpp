// The floor server: the socket work a circle server cannot avoid and nothing else. It binds
// like `server` (option "addr"), then receives each datagram into a 128-byte buffer and sends
// one fixed 11-byte answer to its source address, for ever. What it reaches under load is the
// reference that the server's figures are divided by.
#include <array>
#include <cstdio>
#include <string>

#include "net/net.hpp"
#include "options/options.hpp"
#include "protocol/datagram.hpp"

int main(int argc, char** argv) {
  using namespace circle;
  options::OptionSet set(argv[0]);
  const std::string& addr =
      set.text("addr", std::string(protocol::kDefaultEndpoint), "set server IP address and port");
  const auto outcome = set.parse(argc, argv);
  if (outcome.kind != options::Outcome::Kind::parsed) {
    (void)std::fputs(outcome.error_output.c_str(), stderr);
    return outcome.exit_status;
  }
  const auto address = net::resolve(addr);
  if (!address) {
    (void)std::fprintf(stderr, "floor_server: %s\n", address.error().description().c_str());
    return 1;
  }
  const auto socket = net::Socket::bind(*address);
  if (!socket) {
    (void)std::fprintf(stderr, "floor_server: %s\n", socket.error().description().c_str());
    return 1;
  }
  // The answer to request 0 for centre (0, 0) and point (3, 4).
  constexpr std::string_view kAnswer = "0,78.539816";
  std::array<char, protocol::kReceiveLimit> buf{};
  net::Address sender;
  for (;;) {
    // A failure is reported but changes nothing: the next pass receives again, as the
    // server's loop does.
    const auto received = socket->receive_from(buf, sender);
    if (!received) {
      (void)std::fprintf(stderr, "floor_server: %s\n", received.error().description().c_str());
      continue;
    }
    if (const auto sent = socket->send_to(kAnswer, sender); !sent) {
      (void)std::fprintf(stderr, "floor_server: %s\n", sent.error().description().c_str());
    }
  }
}
