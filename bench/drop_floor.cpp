// The drop floor: what receiving a datagram costs and nothing else. It binds like `server`
// (option "addr"), then receives each datagram into a 128-byte buffer and drops it, for
// ever. The CPU it spends per datagram is what the server's CPU per rejected datagram is
// divided by.
#include "bench/floor.hpp"

int main(int argc, char** argv) {
  return circle::bench::serve_one_at_a_time("drop_floor", circle::bench::FloorReply::drop, argc,
                                            argv);
}
