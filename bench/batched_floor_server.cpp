// The batched floor server: the socket work of a server that takes its datagrams in batches,
// and nothing else. It binds like `server` (option "addr"), then, for ever, receives up to N
// datagrams in one call (waiting for the first only, each into a 128-byte slot) and sends
// each its source address the fixed 11-byte answer, all in one call. Beside the floor server,
// which takes one datagram per call, it is the second reference for the server's figures.
#include <cstdint>
#include <cstdio>

#include "bench/floor.hpp"
#include "net/batch.hpp"
#include "net/net.hpp"
#include "options/options.hpp"

namespace {
constexpr const char* kProgram = "batched_floor_server";
}  // namespace

int main(int argc, char** argv) {
  using namespace circle;
  options::OptionSet set(argc > 0 ? argv[0] : kProgram);
  const std::uint64_t& batch_size =
      set.unsigned64("batch", net::kBatchSize, "most datagrams received or sent in one call");
  const auto start = bench::start_floor(kProgram, set, argc, argv);
  if (!start.socket) {
    return start.exit_status;
  }
  // The system takes at most 1024 messages in one call.
  if (batch_size == 0 || batch_size > 1024) {
    (void)std::fputs("batched_floor_server: -batch is 1 to 1024\n", stderr);
    return 2;
  }
  bench::serve_batches(kProgram, *start.socket, batch_size);
}
