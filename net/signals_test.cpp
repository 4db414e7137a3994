#include "net/signals.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "net/batch.hpp"
#include "net/net.hpp"

namespace circle::net {
namespace {

struct Ends {
  Socket server;
  Socket client;
};

Ends loopback_pair() {
  auto server = Socket::bind(*resolve("127.0.0.1:0"));
  EXPECT_TRUE(server) << server.error().description();
  auto client = Socket::connect(*server->local_address());
  EXPECT_TRUE(client) << client.error().description();
  return {std::move(*server), std::move(*client)};
}

StopSignals watching() {
  auto stop = StopSignals::open();
  EXPECT_TRUE(stop) << stop.error().description();
  return std::move(*stop);
}

TEST(StopSignals, DatagramsComeAsUsualUntilASignalDoes) {
  const StopSignals stop = watching();
  const Ends ends = loopback_pair();
  DatagramBatch batch(8);
  ASSERT_TRUE(ends.client.send("one"));
  ASSERT_TRUE(ends.client.send("two"));
  auto received = ends.server.receive_batch(batch, stop);
  ASSERT_TRUE(received) << received.error().description();
  EXPECT_EQ(*received, 0);
  // Both were waiting, so one call took both (loopback delivers at once).
  ASSERT_EQ(batch.size(), 2U);
  EXPECT_EQ(batch.payload(1), "two");

  // A signal that came while datagrams wait as well goes first: a stop is not put off by a
  // flood.
  ASSERT_TRUE(ends.client.send("three"));
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  received = ends.server.receive_batch(batch, stop);
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, SIGINT);
  EXPECT_EQ(batch.size(), 0U);
  EXPECT_EQ(StopSignals::name(*received), "SIGINT");
  // It was taken: the datagram behind it comes next.
  received = ends.server.receive_batch(batch, stop);
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, 0);
  ASSERT_EQ(batch.size(), 1U);
  EXPECT_EQ(batch.payload(0), "three");
  EXPECT_EQ(*stop.take(), 0);
}

TEST(StopSignals, ASignalWakesAWaitingReceive) {
  const StopSignals stop = watching();
  const Ends ends = loopback_pair();
  DatagramBatch batch(8);
  // Started after the signals were blocked, the thread blocks them too, so the signal stays
  // pending for the descriptor whichever thread the system picks.
  std::thread sender([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(::getpid(), SIGTERM);
  });
  const auto received = ends.server.receive_batch(batch, stop);
  sender.join();
  ASSERT_TRUE(received) << received.error().description();
  EXPECT_EQ(*received, SIGTERM);
  EXPECT_EQ(StopSignals::name(*received), "SIGTERM");
  EXPECT_EQ(StopSignals::name(SIGHUP), "signal 1");
}

TEST(StopSignals, AClosedSocketFailsAsTheOtherReceivesDo) {
  const StopSignals stop = watching();
  Ends ends = loopback_pair();
  ASSERT_TRUE(ends.server.close());
  DatagramBatch batch(8);
  const auto received = ends.server.receive_batch(batch, stop);
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error().kind(), ErrorKind::closed);
}

}  // namespace
}  // namespace circle::net
