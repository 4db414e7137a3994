/*
 * Starts the floor programs and runs their receive loops. A single socket is started as a group of
 * one, so parsing, resolving and binding happen in one place; a start that fails carries an exit
 * status and no socket. Once a loop runs nothing ends it: a failed receive or send is reported on
 * standard error and the next pass receives again.
 */
#include "bench/floor.hpp"

#include <array>
#include <cstdio>
#include <string>

#include "net/batch.hpp"
#include "protocol/datagram.hpp"

namespace circle::bench {

FloorGroupStart start_floor_group(std::string_view program, options::OptionSet& set, int argc,
                                  const char* const* argv, const std::uint64_t& count) {
  // A reference, because parse() fills in the value later; a copy taken here would keep the
  // default address.
  const std::string& addr =
      set.text("addr", std::string(protocol::kDefaultEndpoint), "set server IP address and port");
  const auto outcome = set.parse(argc, argv);
  if (outcome.kind != options::Outcome::Kind::parsed) {
    (void)std::fputs(outcome.error_output.c_str(), stderr);
    return {{}, outcome.exit_status};
  }
  if (count == 0) {
    (void)std::fprintf(stderr, "%.*s: at least one socket\n", static_cast<int>(program.size()),
                       program.data());
    return {{}, 2};
  }
  const auto address = net::resolve(addr);
  if (!address) {
    report(program, address.error());
    return {{}, 1};
  }
  auto sockets = net::bind_group(*address, count);
  if (!sockets) {
    report(program, sockets.error());
    return {{}, 1};
  }
  return {std::move(*sockets), 0};
}

FloorStart start_floor(std::string_view program, options::OptionSet& set, int argc,
                       const char* const* argv) {
  static constexpr std::uint64_t kOne = 1;
  FloorGroupStart group = start_floor_group(program, set, argc, argv, kOne);
  // An empty group stands for a failed start, whose status is passed on unchanged.
  if (group.sockets.empty()) {
    return {std::nullopt, group.exit_status};
  }
  return {std::move(group.sockets.front()), 0};
}

void serve_batches(std::string_view program, const net::BoundSocket& socket,
                   std::size_t batch_size) {
  net::DatagramBatch batch(batch_size);
  net::ReplyBatch replies(batch_size);
  for (;;) {
    // A failure is reported but changes nothing, as in the floor server.
    if (const auto received = socket.receive_batch(batch); !received) {
      report(program, received.error());
      continue;
    }
    // The list is reused for every pass, so the last pass's answers must go before new ones are
    // added.
    replies.clear();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      // Never refused: the list holds as many as the batch, and the answer fits a slot.
      (void)replies.add(kFloorAnswer, batch.sender(i));
    }
    // The outcomes are searched only after a non-zero result, so a pass that returns 0 is spared
    // the walk.
    if (socket.send_batch(replies) != 0) {
      for (std::size_t i = 0; i < replies.size(); ++i) {
        if (!replies.outcome(i)) {
          report(program, replies.outcome(i).error());
        }
      }
    }
  }
}

int serve_one_at_a_time(std::string_view program, FloorReply reply, int argc,
                        const char* const* argv) {
  // With argc 0, argv[0] is a null pointer, from which no string may be built.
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
    // The datagram's length and content are never looked at; with drop, the loop goes straight
    // back to receiving.
    if (reply == FloorReply::answer) {
      if (const auto sent = socket.send_to(kFloorAnswer, sender); !sent) {
        report(program, sent.error());
      }
    }
  }
}

// The precision in "%.*s" bounds the name, since a string_view need not end in a null character.
void report(std::string_view program, const Error& error) {
  (void)std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(program.size()), program.data(),
                     error.description().c_str());
}

}  // namespace circle::bench
