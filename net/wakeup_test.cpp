/*
 * Checks receive_or_wake over real loopback sockets: a datagram comes back as a length, a signal
 * as an empty optional, and a failed receive as an error. Each test gets its own server, client
 * and wake-up from connected(), so no datagram or signal carries over from one test to the next.
 */
#include "net/wakeup.hpp"

#include <gtest/gtest.h>

#include <array>
#include <future>
#include <optional>
#include <string_view>
#include <utility>

#include "net/net.hpp"

namespace circle::net {
namespace {

struct Connected {
  BoundSocket server;
  ConnectedSocket client;
  Wakeup wakeup;
};

// Port 0 lets the system pick a free port, so the client has to connect to the address the bound
// server reports, not to the one asked for.
Connected connected() {
  auto server = BoundSocket::bind(*resolve("127.0.0.1:0"));
  EXPECT_TRUE(server.ok());
  auto client = ConnectedSocket::connect(*server->local_address());
  EXPECT_TRUE(client.ok());
  auto wakeup = Wakeup::create();
  EXPECT_TRUE(wakeup.ok());
  return {std::move(*server), std::move(*client), std::move(*wakeup)};
}

TEST(ReceiveOrWake, ReturnsADatagramAsReceiveDoes) {
  auto [server, client, wakeup] = connected();
  ASSERT_TRUE(server.send_to("0,78.539816", *client.local_address()));
  std::array<char, 128> buffer{};
  const Result<std::optional<std::size_t>> received = client.receive_or_wake(buffer, wakeup);
  ASSERT_TRUE(received.ok()) << received.error().description();
  ASSERT_TRUE(received->has_value());
  EXPECT_EQ(std::string_view(buffer.data(), **received), "0,78.539816");
}

TEST(ReceiveOrWake, ASignalWakesOneReceiveAndADatagramWaitsForTheNext) {
  auto [server, client, wakeup] = connected();
  ASSERT_TRUE(wakeup.signal());
  ASSERT_TRUE(wakeup.signal()) << "signals before a receive count as one";
  // The signal and the datagram are both there before the first receive starts, so the test
  // settles which of them is reported first.
  ASSERT_TRUE(server.send_to("late", *client.local_address()));
  std::array<char, 128> buffer{};
  const Result<std::optional<std::size_t>> woken = client.receive_or_wake(buffer, wakeup);
  ASSERT_TRUE(woken.ok());
  EXPECT_FALSE(woken->has_value()) << "the signal comes before the waiting datagram";
  const Result<std::optional<std::size_t>> next = client.receive_or_wake(buffer, wakeup);
  ASSERT_TRUE(next.ok());
  ASSERT_TRUE(next->has_value()) << "the signal was taken back";
  EXPECT_EQ(std::string_view(buffer.data(), **next), "late");
}

TEST(ReceiveOrWake, ASignalFromAnotherThreadEndsAReceiveThatIsWaiting) {
  Connected link = connected();  // not bound by name: the lambda refers to its members
  std::array<char, 128> buffer{};
  std::future<Result<std::optional<std::size_t>>> receiving = std::async(
      std::launch::async, [&] { return link.client.receive_or_wake(buffer, link.wakeup); });
  // The signal may come before the other thread has begun to wait. The outcome is the same,
  // because a signal stays pending until a receive takes it back.
  ASSERT_TRUE(link.wakeup.signal());
  const Result<std::optional<std::size_t>> woken = receiving.get();
  ASSERT_TRUE(woken.ok());
  EXPECT_FALSE(woken->has_value());
}

TEST(ReceiveOrWake, FailsAsReceiveDoes) {
  auto [server, client, wakeup] = connected();
  ASSERT_TRUE(server.close());
  ASSERT_TRUE(client.send("conn"));  // refused: the receive reports it
  std::array<char, 128> buffer{};
  const Result<std::optional<std::size_t>> refused = client.receive_or_wake(buffer, wakeup);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().system_error(), ECONNREFUSED);

  ASSERT_TRUE(client.close());
  EXPECT_EQ(client.receive_or_wake(buffer, wakeup).error().kind(), ErrorKind::closed);
  // The move leaves -1 in `wakeup`, so signalling it reports closed, while `moved` now holds the
  // descriptor and still works.
  Wakeup moved = std::move(wakeup);
  EXPECT_EQ(wakeup.signal().error().kind(), ErrorKind::closed);  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(moved.signal());
}

}  // namespace
}  // namespace circle::net
