// What the floor servers share: they start like `server` (option "addr", the same resolution
// and binding) and send every datagram the same fixed answer, so that what they reach under
// load is the socket work alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "net/net.hpp"
#include "options/options.hpp"
#include "result/result.hpp"

namespace circle::bench {

// The answer to request 0 for centre (0, 0) and point (3, 4).
inline constexpr std::string_view kFloorAnswer = "0,78.539816";

// A floor server's socket, or the exit status it ends with.
struct FloorStart {
  std::optional<net::BoundSocket> socket;
  int exit_status = 0;
};

// Declares "addr" in `set` beside the options the caller declared, parses the command line
// and binds a socket where "addr" says. A command line that `set` rejects or answers with
// help, an address that does not resolve and a failed bind are written to standard error,
// and give no socket; `program` names the program in those messages.
[[nodiscard]] FloorStart start_floor(std::string_view program, options::OptionSet& set, int argc,
                                     const char* const* argv);

// A group of floor sockets on one port, or the exit status it ends with.
struct FloorGroupStart {
  std::vector<net::BoundSocket> sockets;
  int exit_status = 0;
};

// As start_floor(), but binds `count` sockets of one SO_REUSEPORT group (net::bind_group), as
// the server's workers are; `count` is read once the command line is parsed, so it may be
// the value of one of the caller's options. A count of 0 is rejected with exit status 2.
[[nodiscard]] FloorGroupStart start_floor_group(std::string_view program, options::OptionSet& set,
                                                int argc, const char* const* argv,
                                                const std::uint64_t& count);

// The loop of a batched floor on `socket`, for ever: receives up to `batch_size` datagrams in
// one call and sends each its sender kFloorAnswer, all in one call. Failures are reported
// and change nothing.
[[noreturn]] void serve_batches(std::string_view program, const net::BoundSocket& socket,
                                std::size_t batch_size);

// What a one-datagram-per-call floor does with each datagram it receives.
enum class FloorReply : bool { drop, answer };

// The whole of a floor that receives one datagram per call: starts as start_floor() does,
// then for ever receives each datagram into a 128-byte buffer and drops it or sends it
// kFloorAnswer. A failure is reported and changes nothing: the next pass receives again, as
// the server's loop does. Returns only the exit status of a failed start.
[[nodiscard]] int serve_one_at_a_time(std::string_view program, FloorReply reply, int argc,
                                      const char* const* argv);

// Writes "PROGRAM: DESCRIPTION" for a failure on standard error.
void report(std::string_view program, const Error& error);

}  // namespace circle::bench
