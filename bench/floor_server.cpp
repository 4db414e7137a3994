// The floor server: the socket work a circle server cannot avoid and nothing else. It binds
// like `server` (option "addr"), then receives each datagram into a 128-byte buffer and sends
// one fixed 11-byte answer to its source address, one datagram per call, for ever. What it
// reaches under load is the reference that the server's figures are divided by.
#include "bench/floor.hpp"

int main(int argc, char** argv) {
  return circle::bench::serve_one_at_a_time("floor_server", circle::bench::FloorReply::answer, argc,
                                            argv);
}
