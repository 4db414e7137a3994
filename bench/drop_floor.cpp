// The drop floor: what receiving a datagram costs and nothing else. It binds like `server`
// (option "addr"), then receives each datagram into a 128-byte buffer and drops it, for
// ever. The CPU it spends per datagram is what the server's CPU per rejected datagram is
// divided by.
#include <array>

#include "bench/floor.hpp"
#include "net/net.hpp"
#include "options/options.hpp"
#include "protocol/datagram.hpp"

namespace {
constexpr const char* kProgram = "drop_floor";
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
    if (const auto received = socket.receive_from(buf, sender); !received) {
      bench::report(kProgram, received.error());
    }
  }
}
