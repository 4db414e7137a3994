// The floor server: the socket work a circle server cannot avoid and nothing else. It binds
// like `server` (option "addr"), then receives each datagram into a 128-byte buffer and sends
// one fixed 11-byte answer to its source address, one datagram per call, for ever. What it
// reaches under load is the reference that the server's figures are divided by.
#include <array>

#include "bench/floor.hpp"
#include "net/net.hpp"
#include "options/options.hpp"
#include "protocol/datagram.hpp"

namespace {
constexpr const char* kProgram = "floor_server";
}  // namespace

int main(int argc, char** argv) {
  using namespace circle;
  options::OptionSet set(argc > 0 ? argv[0] : kProgram);
  const auto start = bench::start_floor(kProgram, set, argc, argv);
  if (!start.socket) {
    return start.exit_status;
  }
  const net::Socket& socket = *start.socket;
  std::array<char, protocol::kReceiveLimit> buf{};
  net::Address sender;
  for (;;) {
    // A failure is reported but changes nothing: the next pass receives again, as the
    // server's loop does.
    const auto received = socket.receive_from(buf, sender);
    if (!received) {
      bench::report(kProgram, received.error());
      continue;
    }
    if (const auto sent = socket.send_to(bench::kFloorAnswer, sender); !sent) {
      bench::report(kProgram, sent.error());
    }
  }
}
