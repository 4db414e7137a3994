#include "net/signals.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "net/batch.hpp"
#include "net/net.hpp"
#include "net/thread_state_test.hpp"

namespace circle::net {
namespace {

struct Ends {
  BoundSocket server;
  ConnectedSocket client;
};

Ends loopback_pair() {
  auto server = BoundSocket::bind(*resolve("127.0.0.1:0"));
  EXPECT_TRUE(server) << server.error().description();
  auto client = ConnectedSocket::connect(*server->local_address());
  EXPECT_TRUE(client) << client.error().description();
  return {std::move(*server), std::move(*client)};
}

StopSignals watching(const BoundSocket& socket) {
  auto stop = StopSignals::open(socket);
  EXPECT_TRUE(stop) << stop.error().description();
  return std::move(*stop);
}

TEST(StopSignals, ASignalComesWithTheDatagramsQueuedBeforeIt) {
  const Ends ends = loopback_pair();
  const StopSignals stop = watching(ends.server);
  DatagramBatch batch(8);
  ASSERT_TRUE(ends.client.send("one"));
  ASSERT_TRUE(ends.client.send("two"));
  auto received = ends.server.receive_batch(batch, stop);
  ASSERT_TRUE(received) << received.error().description();
  EXPECT_EQ(*received, 0);
  // Both were waiting, so one call took both (loopback delivers at once).
  ASSERT_EQ(batch.size(), 2U);
  EXPECT_EQ(batch.payload(1), "two");

  // A datagram queued before the signal is still received; the signal comes with it or with
  // the next receive, which then returns at once, and so does every one after it.
  ASSERT_TRUE(ends.client.send("three"));
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  std::vector<std::string> payloads;
  int signal = 0;
  while (signal == 0) {
    received = ends.server.receive_batch(batch, stop);
    ASSERT_TRUE(received) << received.error().description();
    signal = *received;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      payloads.emplace_back(batch.payload(i));
    }
  }
  EXPECT_EQ(signal, SIGINT);
  EXPECT_EQ(payloads, std::vector<std::string>{"three"});
  received = ends.server.receive_batch(batch, stop);
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, SIGINT);
  EXPECT_EQ(batch.size(), 0U);
  EXPECT_EQ(stop.received(), SIGINT);
  EXPECT_EQ(StopSignals::name(SIGINT), "SIGINT");
  EXPECT_EQ(StopSignals::name(SIGTERM), "SIGTERM");
  EXPECT_EQ(StopSignals::name(SIGHUP), "SIGHUP");
  EXPECT_EQ(StopSignals::name(SIGRTMIN), "signal " + std::to_string(SIGRTMIN));
}

TEST(StopSignals, ASignalWakesAWaitingReceive) {
  const Ends ends = loopback_pair();
  const StopSignals stop = watching(ends.server);
  DatagramBatch batch(8);
  // Started after the signals were blocked, this thread blocks them too, so the signal waits
  // for the watching thread, which shuts the socket and wakes the receive.
  // Sent only once the receive blocks: sent before, it would show only that a stop already
  // received ends the next receive.
  const pid_t receiver = gettid();
  std::thread sender([receiver] {
    wait_until([receiver] { return thread_state(receiver) == 'S'; });
    ::kill(::getpid(), SIGTERM);
  });
  const auto received = ends.server.receive_batch(batch, stop);
  sender.join();
  ASSERT_TRUE(received) << received.error().description();
  EXPECT_EQ(*received, SIGTERM);
  EXPECT_EQ(batch.size(), 0U);
}

// A signal that asks for no stop wakes a waiting receive on a wildcard address too, without
// a datagram of its own, and is returned once; the socket serves on.
TEST(StopSignals, AnIgnoredSignalWakesTheReceiveAndIsToldOnce) {
  auto server = BoundSocket::bind(*resolve("0.0.0.0:0"));
  ASSERT_TRUE(server) << server.error().description();
  auto client = ConnectedSocket::connect(*server->local_address());
  ASSERT_TRUE(client);
  const StopSignals stop = watching(*server);
  DatagramBatch batch(8);
  // Sent only once the receive blocks, so that it is the wake-up that ends it.
  const pid_t receiver = gettid();
  std::thread sender([receiver] {
    wait_until([receiver] { return thread_state(receiver) == 'S'; });
    ::kill(::getpid(), SIGHUP);
  });
  auto received = server->receive_batch(batch, stop);
  sender.join();
  ASSERT_TRUE(received) << received.error().description();
  EXPECT_EQ(*received, SIGHUP);
  EXPECT_FALSE(StopSignals::stops(*received));
  EXPECT_EQ(batch.size(), 0U);

  // Two at once are both told, one per receive, around the datagrams that come.
  ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);
  ASSERT_EQ(::kill(::getpid(), SIGALRM), 0);
  ASSERT_TRUE(client->send("after"));
  std::vector<int> told;
  std::vector<std::string> payloads;
  while (payloads.empty() || told.size() < 2) {
    received = server->receive_batch(batch, stop);
    ASSERT_TRUE(received) << received.error().description();
    if (*received != 0) {
      told.push_back(*received);
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      payloads.emplace_back(batch.payload(i));
    }
  }
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told, (std::vector<int>{SIGUSR2, SIGALRM}));
  EXPECT_EQ(payloads, std::vector<std::string>{"after"});
  EXPECT_EQ(stop.received(), 0);
  EXPECT_EQ(stop.take_ignored(), 0);
}

// A group of sockets on one address, each with a receive of its own as a server's workers
// have: an ignored signal is told by exactly one of them, even when it came while none was
// receiving (the wake-up waits on whichever socket it reached), and a stop ends them all.
TEST(StopSignals, AGroupTellsAnIgnoredSignalOnceAndStopsWhole) {
  constexpr std::size_t kWorkers = 4;
  auto group = bind_group(*resolve("0.0.0.0:0"), kWorkers);
  ASSERT_TRUE(group) << group.error().description();
  const auto local = group->front().local_address();
  ASSERT_TRUE(local) << local.error().description();
  const std::uint16_t port = local->port();
  auto stop = StopSignals::open(*group);
  ASSERT_TRUE(stop) << stop.error().description();
  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
  // The wake-up is queued before any receive starts.
  wait_until([port] { return udp_bytes_queued(port) > 0; });
  ASSERT_GT(udp_bytes_queued(port), 0U);

  std::atomic<int> told{0};
  std::vector<int> ended(kWorkers, 0);
  std::vector<std::atomic<pid_t>> receivers(kWorkers);
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < kWorkers; ++i) {
    workers.emplace_back([&, i] {
      receivers[i] = gettid();
      DatagramBatch batch(8);
      for (;;) {
        const auto received = (*group)[i].receive_batch(batch, *stop);
        if (!received || batch.size() != 0) {
          ended[i] = -1;
          return;
        }
        if (StopSignals::stops(*received)) {
          ended[i] = *received;
          return;
        }
        if (*received != 0) {
          told.fetch_add(1);
        }
      }
    });
  }
  wait_until([&] { return told.load() >= 1; });
  ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
  wait_until([&] { return told.load() >= 2; });
  // Every wake-up taken and every worker back in its receive: a second telling of either,
  // were there one, would have come by now.
  wait_until([&] {
    return udp_bytes_queued(port) == 0 &&
           std::all_of(receivers.begin(), receivers.end(), [](const std::atomic<pid_t>& tid) {
             return tid != 0 && thread_state(tid) == 'S';
           });
  });
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  for (std::thread& worker : workers) {
    worker.join();
  }
  EXPECT_EQ(told.load(), 2);
  EXPECT_EQ(ended, std::vector<int>(kWorkers, SIGTERM));
}

TEST(StopSignals, OneAtATime) {
  const Ends ends = loopback_pair();
  {
    const StopSignals stop = watching(ends.server);
    const auto second = StopSignals::open(ends.server);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().description(), "watch SIGTERM and SIGINT: they are watched already");
  }
  // Once the first has ended, a new watch starts with no signal.
  const StopSignals again = watching(ends.server);
  EXPECT_EQ(again.received(), 0);

  Ends closed = loopback_pair();
  ASSERT_TRUE(closed.server.close());
  const auto refused = StopSignals::open(closed.server);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::closed);
}

}  // namespace
}  // namespace circle::net
