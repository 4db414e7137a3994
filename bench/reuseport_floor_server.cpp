// The reuseport floor server: the socket work of a server with N workers, and nothing else. It
// binds N sockets of one SO_REUSEPORT group on "addr", as `server` does with N workers, asks
// each for the same socket buffers as the server's workers, and runs on each, on a thread of
// its own, the batched floor's loop: receive up to a batch in one call, send each datagram the
// fixed answer in one more. Nothing is shared between the threads. Beside the batched floor
// (its N = 1), it is the reference for the server's figures with several workers.
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench/floor.hpp"
#include "net/batch.hpp"
#include "net/net.hpp"
#include "options/options.hpp"

namespace {
constexpr const char* kProgram = "reuseport_floor_server";
// The server's default for its workers' sockets.
constexpr std::size_t kSocketBuffer = std::size_t{4} << 20U;
}  // namespace

int main(int argc, char** argv) {
  using namespace circle;
  options::OptionSet set(argc > 0 ? argv[0] : kProgram);
  const std::uint64_t& threads = set.unsigned64("threads", 1, "sockets, one thread each");
  const std::uint64_t& batch_size =
      set.unsigned64("batch", net::kBatchSize, "most datagrams received or sent in one call");
  auto start = bench::start_floor_group(kProgram, set, argc, argv, threads);
  if (start.sockets.empty()) {
    return start.exit_status;
  }
  // The system takes at most 1024 messages in one call.
  if (batch_size == 0 || batch_size > 1024) {
    (void)std::fputs("reuseport_floor_server: -batch is 1 to 1024\n", stderr);
    return 2;
  }
  for (const net::BoundSocket& socket : start.sockets) {
    if (const auto given = net::set_buffer_sizes(socket, kSocketBuffer); !given) {
      bench::report(kProgram, given.error());
    }
  }
  std::vector<std::thread> workers;
  for (std::size_t i = 1; i < start.sockets.size(); ++i) {
    workers.emplace_back([&socket = start.sockets[i], batch_size] {
      bench::serve_batches(kProgram, socket, batch_size);
    });
  }
  bench::serve_batches(kProgram, start.sockets.front(), batch_size);
}
