// The drop floor: what receiving a datagram costs and nothing else. It binds like `server`
// (option "addr"), then receives each datagram into a 128-byte buffer and drops it, for
// ever. The CPU it spends per datagram is what the server's CPU per rejected datagram is
// divided by.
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
    (void)std::fprintf(stderr, "drop_floor: %s\n", address.error().description().c_str());
    return 1;
  }
  const auto socket = net::Socket::bind(*address);
  if (!socket) {
    (void)std::fprintf(stderr, "drop_floor: %s\n", socket.error().description().c_str());
    return 1;
  }
  std::array<char, protocol::kReceiveLimit> buf{};
  net::Address sender;
  for (;;) {
    // A failure is reported but changes nothing: the next pass receives again, as the
    // server's loop does.
    if (const auto received = socket->receive_from(buf, sender); !received) {
      (void)std::fprintf(stderr, "drop_floor: %s\n", received.error().description().c_str());
    }
  }
}
