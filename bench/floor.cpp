#include "bench/floor.hpp"

#include <array>
#include <cstdio>
#include <string>

#include "protocol/datagram.hpp"

namespace circle::bench {

FloorStart start_floor(std::string_view program, options::OptionSet& set, int argc,
                       const char* const* argv) {
  const std::string& addr =
      set.text("addr", std::string(protocol::kDefaultEndpoint), "set server IP address and port");
  const auto outcome = set.parse(argc, argv);
  if (outcome.kind != options::Outcome::Kind::parsed) {
    (void)std::fputs(outcome.error_output.c_str(), stderr);
    return {std::nullopt, outcome.exit_status};
  }
  const auto address = net::resolve(addr);
  if (!address) {
    report(program, address.error());
    return {std::nullopt, 1};
  }
  auto socket = net::BoundSocket::bind(*address);
  if (!socket) {
    report(program, socket.error());
    return {std::nullopt, 1};
  }
  return {std::move(*socket), 0};
}

int serve_one_at_a_time(std::string_view program, FloorReply reply, int argc,
                        const char* const* argv) {
  options::OptionSet set(argc > 0 ? argv[0] : std::string(program));
  const auto start = start_floor(program, set, argc, argv);
  if (!start.socket) {
    return start.exit_status;
  }
  const net::BoundSocket& socket = *start.socket;
  std::array<char, protocol::kReceiveLimit> buf{};
  net::Address sender;
  for (;;) {
    const auto received = socket.receive_from(buf, sender);
    if (!received) {
      report(program, received.error());
      continue;
    }
    if (reply == FloorReply::answer) {
      if (const auto sent = socket.send_to(kFloorAnswer, sender); !sent) {
        report(program, sent.error());
      }
    }
  }
}

void report(std::string_view program, const Error& error) {
  (void)std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(program.size()), program.data(),
                     error.description().c_str());
}

}  // namespace circle::bench
