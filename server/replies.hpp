// The one point of a round at which its replies leave and its outcomes are told: a worker's
// batch of datagrams (server/loop.hpp) or a registrar's group of registrations
// (server/registrar.hpp). The replies leave in one send, then every outcome is logged in the
// round's order, each reply's with how its send went; so datagram i's entries come before
// datagram i+1's whatever the round, and a batch of answers leaves in one call even at INF.
#pragma once

#include <span>

#include "eventlog/eventlog.hpp"
#include "net/batch.hpp"
#include "net/net.hpp"
#include "server/metrics.hpp"
#include "server/outcome.hpp"
#include "server/port.hpp"

namespace circle::server {

// Sends `replies` through `port` in one call, then for each of `outcomes` in order counts its
// send in `counters` and logs it (report()) as from the sender at its place in `senders`.
// `replies` holds the replies of the outcomes that have one, in their order.
void send_and_report(Port& port, net::ReplyBatch& replies, std::span<const Outcome> outcomes,
                     std::span<const net::Address> senders, eventlog::Logger& log,
                     ReplyCounters& counters);

}  // namespace circle::server
