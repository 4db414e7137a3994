/*
 * Tests both batches mostly over real loopback sockets, with a server socket that receives and
 * sends in batches and connected clients that use single calls. The helpers open sockets on ports
 * the system picks and gather datagrams until an expected number has come, because one receive may
 * return fewer than were sent. The tests cover order per sender, cutting and slot reuse, failures
 * of single datagrams inside a batch, a full list, a closed socket and an interrupted receive.
 * Failures are compared with those of the single-datagram calls, so the two ways of sending and
 * receiving must report alike.
 */
#include "net/batch.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "net/net.hpp"
#include "net/thread_state_test.hpp"

namespace circle::net {
namespace {

using std::chrono::milliseconds;

// Callers that need a working server pass port 0, which lets the system pick a free port;
// connected() then learns it from local_address().
BoundSocket bound(const char* endpoint) {
  auto socket = BoundSocket::bind(*resolve(endpoint));
  EXPECT_TRUE(socket.ok()) << socket.error().description();
  return std::move(*socket);
}

ConnectedSocket connected(const BoundSocket& server) {
  auto socket = ConnectedSocket::connect(*server.local_address());
  EXPECT_TRUE(socket.ok()) << socket.error().description();
  return std::move(*socket);
}

// The next datagram on a connected socket, or the failure's description.
std::string next_reply(const ConnectedSocket& client) {
  std::array<char, kDatagramSlot> buffer{};
  const auto received = client.receive(buffer, milliseconds(5000));  // a guard against a hang
  // A failure comes back as text, so the caller's comparison fails and prints the reason in place
  // of the payload.
  return received ? std::string(buffer.data(), *received) : received.error().description();
}

// Owns a copy of the payload, because the batch's view ends with the next receive into the same
// slots.
struct Received {
  std::string payload;
  Address sender;
  std::size_t length = 0;  // as sent
};

// Receives into `batch` until `count` datagrams have come, checking every batch's size.
std::vector<Received> receive_all(const BoundSocket& server, DatagramBatch& batch,
                                  std::size_t count) {
  // Stops early when a receive fails, so callers check the size of the result before they index
  // it. It may also return more than `count` if the last batch brings extra datagrams.
  std::vector<Received> all;
  while (all.size() < count) {
    const Status status = server.receive_batch(batch);
    if (!status) {
      ADD_FAILURE() << status.error().description();
      break;
    }
    EXPECT_GE(batch.size(), 1U);
    EXPECT_LE(batch.size(), batch.capacity());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      EXPECT_EQ(batch.cut(i), batch.length(i) > kDatagramSlot);
      all.push_back({std::string(batch.payload(i)), batch.sender(i), batch.length(i)});
    }
  }
  return all;
}

// Six datagrams meet three capacities: with 1 each needs its own receive, with 4 at least two
// receives are needed, and with 32 a single one may take them all.
TEST(Batch, SeveralSendersEachGetTheirOwnRepliesInOrder) {
  // Which of three clients sends which datagram, in the order they are sent.
  const std::vector<std::pair<std::size_t, std::string>> sends = {{0, "0a"}, {1, "1a"}, {2, "2a"},
                                                                  {0, "0b"}, {2, "2b"}, {0, "0c"}};
  for (const char* endpoint : {"127.0.0.1:0", "[::1]:0"}) {
    for (const std::size_t capacity : {1, 4, 32}) {
      SCOPED_TRACE(std::string(endpoint) + " capacity " + std::to_string(capacity));
      const BoundSocket server = bound(endpoint);
      std::vector<ConnectedSocket> clients;
      clients.reserve(3);
      std::map<std::string, std::vector<std::string>> expected;
      for (std::size_t i = 0; i < 3; ++i) {
        clients.push_back(connected(server));
        expected[clients[i].local_address()->to_string()];
      }
      for (const auto& [client, payload] : sends) {
        ASSERT_TRUE(clients[client].send(payload).ok());
        expected[clients[client].local_address()->to_string()].push_back(payload);
      }

      DatagramBatch batch(capacity);
      ReplyBatch replies(capacity);
      std::map<std::string, std::vector<std::string>> by_sender;
      // Advances by what the last receive placed, not by the capacity, since a batch may come back
      // partly filled.
      for (std::size_t received = 0; received < sends.size(); received += batch.size()) {
        const Status status = server.receive_batch(batch);
        ASSERT_TRUE(status.ok()) << status.error().description();
        ASSERT_GE(batch.size(), 1U);
        ASSERT_LE(batch.size(), capacity);
        replies.clear();
        for (std::size_t i = 0; i < batch.size(); ++i) {
          by_sender[batch.sender(i).to_string()].emplace_back(batch.payload(i));
          // The reply list has the same capacity as the batch and is cleared for each one, so
          // there is room for a reply to every datagram received.
          ASSERT_TRUE(replies.add("re " + std::string(batch.payload(i)), batch.sender(i)));
        }
        // send_batch() returns the number of datagrams that failed, so 0 means the whole list went
        // out.
        EXPECT_EQ(server.send_batch(replies), 0U);
      }
      // Order is compared within each sender only: client 0 must show 0a, 0b, 0c, whatever came
      // between them.
      for (const auto& [address, payloads] : expected) {
        EXPECT_EQ(by_sender[address], payloads) << address;
      }
      for (const auto& [client, payload] : sends) {
        EXPECT_EQ(next_reply(clients[client]), "re " + payload);
      }
    }
  }
}

TEST(Batch, LongDatagramIsCutAndSlotsAreReused) {
  const BoundSocket server = bound("127.0.0.1:0");
  const ConnectedSocket client = connected(server);
  DatagramBatch batch(4);
  // 128 + 72 gives 200 bytes, which is 72 more than a slot holds. The third datagram is exactly
  // 128 bytes, the longest that still arrives whole.
  ASSERT_TRUE(client.send(std::string(kDatagramSlot + 72, 'x')).ok());
  ASSERT_TRUE(client.send("next").ok());
  ASSERT_TRUE(client.send(std::string(kDatagramSlot, 'y')).ok());
  auto received = receive_all(server, batch, 3);
  ASSERT_EQ(received.size(), 3U);
  EXPECT_EQ(received[0].payload, std::string(kDatagramSlot, 'x'));
  EXPECT_EQ(received[0].length, kDatagramSlot + 72) << "the cut one tells its length";
  EXPECT_EQ(received[1].payload, "next");
  EXPECT_EQ(received[1].length, 4U);
  EXPECT_EQ(received[1].sender, *client.local_address());
  EXPECT_EQ(received[2].length, kDatagramSlot) << "a full slot is no cut";

  // The slot that held the long datagram now holds a short one, and an empty one is a
  // datagram too.
  ASSERT_TRUE(client.send("").ok());
  ASSERT_TRUE(client.send("ab").ok());
  received = receive_all(server, batch, 2);
  ASSERT_EQ(received.size(), 2U);
  // An empty datagram has length 0 but still has a sender, which is how placed() tells it from the
  // entry that ends a shut socket's queue.
  EXPECT_EQ(received[0].payload, "");
  EXPECT_EQ(received[1].payload, "ab");
}

TEST(Batch, UnsendableDatagramsAreReportedAndTheRestStillGoInOrder) {
  const BoundSocket server = bound("127.0.0.1:0");
  const ConnectedSocket first = connected(server);
  const ConnectedSocket second = connected(server);
  const Address to_first = *first.local_address();
  const Address to_second = *second.local_address();
  const Address wrong_family = *resolve("[::1]:9");  // the server's socket is IPv4
  const Address port_zero = *resolve("127.0.0.1:0");

  struct Item {
    std::string payload;
    Address to;
    bool fails;
  };
  // The failing items stand first, in the middle and last, so the send has to carry on after a
  // failure at each of these places. Three of the seven fail, which is the count expected below.
  const std::vector<Item> items = {
      {"w", wrong_family, true}, {"1", to_first, false}, {"z", port_zero, true},
      {"2", to_second, false},   {"3", to_first, false}, {"4", to_first, false},
      {"z", port_zero, true},
  };
  ReplyBatch replies(items.size());
  for (const auto& item : items) {
    ASSERT_TRUE(replies.add(item.payload, item.to));
  }
  EXPECT_EQ(server.send_batch(replies), 3U);
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    const Status& outcome = replies.outcome(i);
    ASSERT_EQ(outcome.ok(), !items[i].fails);
    if (items[i].fails) {
      // Sends the item again by the single call to get the error to compare with. This cannot
      // disturb the order checked below, since these items go to neither client.
      EXPECT_EQ(outcome.error(), server.send_to(items[i].payload, items[i].to).error());
    }
  }

  // Each destination got its datagrams once and in order: a marker sent after the batch
  // comes right behind them.
  ASSERT_TRUE(server.send_to("end", to_first).ok());
  ASSERT_TRUE(server.send_to("end", to_second).ok());
  for (const char* expected : {"1", "3", "4", "end"}) {
    EXPECT_EQ(next_reply(first), expected);
  }
  for (const char* expected : {"2", "end"}) {
    EXPECT_EQ(next_reply(second), expected);
  }

  // The list is reused: cleared, refilled, sent, with fresh outcomes.
  replies.clear();
  ASSERT_TRUE(replies.add("again", to_second));
  // Slot 0 held the failed "w" before, so success here also shows that the old outcome is gone.
  EXPECT_EQ(server.send_batch(replies), 0U);
  EXPECT_TRUE(replies.outcome(0).ok());
  EXPECT_EQ(next_reply(second), "again");
}

// Covers both grounds for refusal: 129 bytes is one too long even for an empty list, while "x"
// would fit a slot but finds both taken. An empty payload still uses up a place.
TEST(Batch, ReplyListRefusesWhatDoesNotFit) {
  const Address to = *resolve("127.0.0.1:9");
  ReplyBatch replies(2);
  EXPECT_FALSE(replies.add(std::string(kDatagramSlot + 1, 'x'), to));
  EXPECT_TRUE(replies.add(std::string(kDatagramSlot, 'x'), to));
  EXPECT_TRUE(replies.add("", to));
  EXPECT_TRUE(replies.full());
  EXPECT_FALSE(replies.add("x", to));
  ASSERT_EQ(replies.size(), 2U);
  EXPECT_EQ(replies.payload(0), std::string(kDatagramSlot, 'x'));
  EXPECT_EQ(replies.payload(1), "");
  EXPECT_EQ(replies.destination(1), to);
  replies.clear();
  EXPECT_TRUE(replies.empty());
}

TEST(Batch, ClosedSocketFailsLikeTheSingleCalls) {
  BoundSocket server = bound("127.0.0.1:0");
  const Address to = *resolve("127.0.0.1:9");
  // Closing first makes the later calls fail at once, where a receive on an open socket without
  // datagrams would block.
  ASSERT_TRUE(server.close().ok());
  DatagramBatch batch(2);
  std::array<char, kDatagramSlot> buffer{};
  Address sender;
  const Status received = server.receive_batch(batch);
  ASSERT_FALSE(received.ok());
  EXPECT_EQ(received.error(), server.receive_from(buffer, sender).error());
  EXPECT_EQ(batch.size(), 0U);

  ReplyBatch replies(2);
  ASSERT_TRUE(replies.add("a", to));
  ASSERT_TRUE(replies.add("b", to));
  // With the socket closed, both datagrams count as failed, and the second has its own outcome,
  // not just the one where sending first went wrong.
  EXPECT_EQ(server.send_batch(replies), 2U);
  EXPECT_EQ(replies.outcome(1).error(), server.send_to("b", to).error());
}

// Lives outside the test because a signal handler is a plain function and cannot capture local
// state.
std::atomic<int> signals_caught{0};

void count_signal(int /*signal*/) {
  signals_caught.fetch_add(1);
}

TEST(Batch, SignalDuringBlockingReceiveIsRetried) {
  // No SA_RESTART: the signal makes the blocked receive fail with EINTR.
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = count_signal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  const BoundSocket server = bound("127.0.0.1:0");
  const ConnectedSocket client = connected(server);
  DatagramBatch batch(8);
  std::atomic<pid_t> receiver_tid{0};
  std::atomic<bool> returned{false};
  Status received;
  std::thread receiver([&] {
    receiver_tid = gettid();
    received = server.receive_batch(batch);
    // Set after the receive has ended, so the main thread can tell a call that gave up from one
    // that went back to waiting.
    returned = true;
  });
  // The signal must hit a thread already blocked in the receive, so this waits until the thread
  // has published its id and is asleep, state 'S'. Sent earlier, it could arrive before the system
  // call and interrupt nothing.
  wait_until([&] { return receiver_tid != 0 && thread_state(receiver_tid) == 'S'; });
  // Aims at the receiving thread; a signal sent to the whole process could be handled by another
  // thread and leave the receive undisturbed.
  ASSERT_EQ(pthread_kill(receiver.native_handle(), SIGUSR1), 0);
  wait_until([] { return signals_caught > 0; });
  // Waits for the thread to sleep again before sending, so the datagram meets the retried receive.
  // Checking `returned` as well keeps this from waiting for a thread that has already finished;
  // the assertions after the join then report the failure.
  wait_until([&] { return returned || thread_state(receiver_tid) == 'S'; });
  ASSERT_TRUE(client.send("after the signal").ok());
  // After the join, `received` and `batch` can be read without a lock.
  receiver.join();
  // Restores the earlier handler before the result is checked, because a failing ASSERT leaves the
  // test at once.
  ASSERT_EQ(sigaction(SIGUSR1, &previous, nullptr), 0);

  ASSERT_TRUE(received.ok()) << received.error().description();
  ASSERT_EQ(batch.size(), 1U);
  EXPECT_EQ(batch.payload(0), "after the signal");
  EXPECT_EQ(signals_caught, 1);
}

}  // namespace
}  // namespace circle::net
