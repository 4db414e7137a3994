#include "server/registrar.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/request.hpp"
#include "server/handler.hpp"
#include "server/shared_state.hpp"
#include "store/failing_disk_test.hpp"

namespace circle::server {
namespace {

std::chrono::system_clock::time_point fixed_clock() {
  return {};
}

eventlog::Config every_entry() {
  eventlog::Config config;
  config.layout = eventlog::Layout::json;
  config.level = eventlog::Level::all;
  config.clock = fixed_clock;
  config.pid = "1";
  config.limit = 0;
  return config;
}

net::Address address(const std::string& endpoint) {
  return *net::resolve(endpoint);
}

const net::Address kA = address("127.0.0.1:1000");
const net::Address kB = address("127.0.0.1:1001");

std::string request(std::int64_t request_number, std::int64_t counter, std::int64_t px,
                    std::string client) {
  const protocol::Request data{request_number, counter, 0, 0, px, 4, std::move(client)};
  std::vector<char> out(protocol::encoded_request_bound(data.Client.size()));
  return std::string(*protocol::encode_request(data, out));
}

using Sent = std::pair<std::string, std::string>;

// The registrar's socket: records what it sends; it receives nothing.
class SendingPort final : public Port {
 public:
  Result<int> receive(net::DatagramBatch& /*batch*/) override {
    return Error(ErrorKind::closed, "the registrar never receives");
  }
  void send(net::ReplyBatch& replies) override {
    if (on_send) {
      on_send(replies);
    }
    for (std::size_t i = 0; i < replies.size(); ++i) {
      sent.emplace_back(replies.destination(i).to_string(), std::string(replies.payload(i)));
    }
  }
  std::function<void(const net::ReplyBatch&)> on_send;
  std::vector<Sent> sent;
};

// A state kept in a state file of a test folder, its registrar and a worker's handler on it,
// run round by round by the test.
class RegistrarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "registrar_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    open(Limits{});
  }
  void TearDown() override {
    handler_.reset();
    registrar_.reset();
    shared_.reset();
    state_.reset();
    std::filesystem::remove_all(folder_);
  }

  // (Re)opens the state file as a restarted server would, with `limits` and `clock` (none:
  // the steady clock).
  void open(const Limits& limits, Admission::Clock::time_point (*clock)() = nullptr) {
    handler_.reset();
    registrar_.reset();
    shared_.reset();
    if (state_) {
      ASSERT_TRUE(state_->close());
    }
    state_.reset();
    auto opened = store::StateFile::open((folder_ / "state.db").string());
    ASSERT_TRUE(opened) << opened.error().description();
    state_.emplace(std::move(*opened));
    shared_.emplace(limits, clock);
    std::vector<std::int64_t> expired;
    ASSERT_TRUE(load_clients(*state_, *shared_, expired));
    registrar_.emplace(*shared_, *state_, port_, log_);
    registrar_->remove(expired);
    handler_.emplace(*shared_, &registrar_->queue());
  }

  [[nodiscard]] std::vector<std::int64_t> stored() const {
    std::vector<std::int64_t> numbers;
    EXPECT_TRUE(state_->each_client([&](const store::ClientRow& row) {
      numbers.push_back(row.number);
      return Status();
    }));
    return numbers;
  }

  // The messages of the entries written so far.
  [[nodiscard]] std::vector<std::string> messages() const {
    std::vector<std::string> found;
    for (const std::string& entry : sink_.entries()) {
      const auto at = entry.find("\"_m\":\"") + 6;
      found.push_back(entry.substr(at, entry.find('"', at) - at));
    }
    return found;
  }

  // Queues a registration from each of `senders`; none is answered by the worker.
  void register_from(const std::vector<net::Address>& senders) {
    for (const net::Address& sender : senders) {
      const Outcome outcome = handler_->handle("conn", sender);
      ASSERT_FALSE(outcome.reply) << "answered before its commit";
      ASSERT_FALSE(outcome.refusal);
    }
  }

  std::filesystem::path folder_;
  store::FailingDisk disk_;  // what the state file is written through, so it outlives it
  std::optional<store::StateFile> state_;
  eventlog::MemorySink sink_;
  eventlog::Logger log_{"~", every_entry(), sink_};
  SendingPort port_;
  std::optional<SharedState> shared_;
  std::optional<Registrar> registrar_;
  std::optional<Handler> handler_;
};

TEST_F(RegistrarTest, ARegistrationIsGivenOutAndRepliedToOnlyOnceCommitted) {
  port_.on_send = [&](const net::ReplyBatch& replies) {
    const std::vector<std::int64_t> numbers = stored();
    for (std::size_t i = 0; i < replies.size(); ++i) {
      EXPECT_NE(
          std::find(numbers.begin(), numbers.end(), std::stoll(std::string(replies.payload(i)))),
          numbers.end())
          << "reply " << replies.payload(i) << " before its commit";
    }
  };
  register_from({kA, kB});
  EXPECT_EQ(shared_->clients.registered(), 0);
  EXPECT_TRUE(port_.sent.empty());
  EXPECT_TRUE(registrar_->commit_queued(false));
  EXPECT_EQ(port_.sent, (std::vector<Sent>{{"127.0.0.1:1000", "0"}, {"127.0.0.1:1001", "1"}}));
  EXPECT_EQ(shared_->clients.registered(), 2);

  // A registration waiting for its commit holds back no request of a client given out.
  register_from({kA});
  EXPECT_EQ(handler_->handle(request(0, 0, 3, "0"), kA).reply.payload, "0,78.539816");
  EXPECT_TRUE(registrar_->commit_queued(false));
  EXPECT_EQ(port_.sent.back(), (Sent{"127.0.0.1:1000", "2"}));
  EXPECT_EQ(stored(), (std::vector<std::int64_t>{0, 1, 2}));
  const std::vector<std::string> found = messages();
  EXPECT_EQ(std::count(found.begin(), found.end(), "new client"), 3);

  // After a restart the table knows them all: client 1's request from its address is
  // answered, and the next registration gets number 3.
  open(Limits{});
  EXPECT_EQ(shared_->clients.registered(), 3);
  EXPECT_EQ(handler_->handle(request(0, 0, 3, "1"), kA).refusal.kind,
            Refusal::Kind::unknown_client);
  EXPECT_EQ(handler_->handle(request(0, 0, 3, "1"), kB).reply.payload, "0,78.539816");
  register_from({kB});
  registrar_->stop();
  EXPECT_EQ(port_.sent.back(), (Sent{"127.0.0.1:1001", "3"})) << "stopping commits what waits";
}

// A server restarted from "0.0.0.0" onto "[::]" sees its IPv4 clients as IPv4-mapped IPv6
// addresses, and one restarted the other way sees them plain: either way each is its client.
TEST_F(RegistrarTest, AClientIsKnownAcrossAChangeOfTheListeningFamily) {
  const net::Address plain = address("127.0.0.1:1000");
  const net::Address mapped = address("[::ffff:127.0.0.2]:1001");
  register_from({plain, mapped});
  ASSERT_TRUE(registrar_->commit_queued(false));
  open(Limits{});
  // IPv4 stored, IPv6 sender; IPv6 stored, IPv4 sender.
  EXPECT_EQ(
      handler_->handle(request(0, 0, 3, "0"), address("[::ffff:127.0.0.1]:1000")).reply.payload,
      "0,78.539816");
  EXPECT_EQ(handler_->handle(request(0, 0, 3, "1"), address("127.0.0.2:1001")).reply.payload,
            "0,78.539816");
  // Still the port and the address: another port of the same host is somebody else.
  const Refusal stranger =
      handler_->handle(request(1, 1, 3, "0"), address("[::ffff:127.0.0.1]:1001")).refusal;
  EXPECT_EQ(stranger.kind, Refusal::Kind::unknown_client);
  EXPECT_TRUE(stranger.other_sender);
}

// The file removed under a running server: the next round says so before its own entries,
// writes every client to the path again, and a restart finds them all.
TEST_F(RegistrarTest, ARemovedStateFileIsToldAndWrittenAgain) {
  register_from({kA});
  ASSERT_TRUE(registrar_->commit_queued(false));
  std::filesystem::remove(folder_ / "state.db");
  register_from({kB});
  ASSERT_TRUE(registrar_->commit_queued(false));
  EXPECT_EQ(port_.sent.back(), (Sent{"127.0.0.1:1001", "1"}));
  const std::vector<std::string> found = messages();
  const auto told = std::find(found.begin(), found.end(), "state file removed");
  ASSERT_NE(told, found.end());
  EXPECT_EQ(std::count(told, found.end(), "new client"), 1) << "told before the round's entries";
  open(Limits{});
  EXPECT_EQ(shared_->clients.registered(), 2);
}

TEST_F(RegistrarTest, AFailedSyncRepliesToNoneAndTheFileIsWrittenAgainFirst) {
  register_from({kA});
  ASSERT_TRUE(registrar_->commit_queued(false));
  disk_.failing = 1;
  register_from({kB});
  ASSERT_TRUE(registrar_->commit_queued(false));
  EXPECT_EQ(port_.sent, (std::vector<Sent>{{"127.0.0.1:1000", "0"}}));
  EXPECT_EQ(shared_->clients.registered(), 1);
  std::vector<std::string> found = messages();
  const auto told = std::find(found.begin(), found.end(), "state file suspect");
  ASSERT_NE(told, found.end());
  const std::string entry = sink_.entries()[static_cast<std::size_t>(told - found.begin())];
  EXPECT_NE(entry.find("\"path\":\"" + (folder_ / "state.db").string() + "\""), std::string::npos)
      << entry;
  EXPECT_NE(entry.find("disk I/O error"), std::string::npos) << entry;
  EXPECT_EQ(std::find(told, found.end(), "saving client") - told, 1) << "told before the group";

  // The same sender registering again gets the number that was not given out, once the file
  // is written again.
  register_from({kB});
  ASSERT_TRUE(registrar_->commit_queued(false));
  EXPECT_EQ(port_.sent.back(), (Sent{"127.0.0.1:1001", "1"}));
  EXPECT_FALSE(state_->suspect());
  found = messages();
  EXPECT_EQ(std::count(found.begin(), found.end(), "state file suspect"), 1);
  open(Limits{});
  EXPECT_EQ(shared_->clients.registered(), 2);
}

TEST_F(RegistrarTest, AFailedCommitRepliesToNoneOfItsGroupAndUsesUpNoNumber) {
  register_from({kA});
  ASSERT_TRUE(registrar_->commit_queued(false));
  std::vector<net::Address> flood;
  for (std::uint16_t port = 2000; port < 2300; ++port) {
    flood.push_back(address("[2001:db8::1]:" + std::to_string(port)));
  }
  register_from(flood);
  // The file is full from here on: a group of 300 needs more pages than it has.
  ASSERT_TRUE(state_->limit_pages(*state_->pages()));
  ASSERT_TRUE(registrar_->commit_queued(false));
  ASSERT_TRUE(state_->limit_pages(1'000'000));
  register_from({kB});
  ASSERT_TRUE(registrar_->commit_queued(false));

  EXPECT_EQ(port_.sent, (std::vector<Sent>{{"127.0.0.1:1000", "0"}, {"127.0.0.1:1001", "1"}}));
  EXPECT_EQ(stored(), (std::vector<std::int64_t>{0, 1}));
  EXPECT_EQ(shared_->clients.registered(), 2);
  const std::vector<std::string> found = messages();
  EXPECT_EQ(std::count(found.begin(), found.end(), "saving client"), 1);
  EXPECT_EQ(std::count(found.begin(), found.end(), "new client"), 2);
  const auto unsaved = std::find(found.begin(), found.end(), "saving client");
  ASSERT_NE(unsaved, found.end());
  const std::string entry = sink_.entries()[static_cast<std::size_t>(unsaved - found.begin())];
  EXPECT_NE(entry.find("database or disk is full"), std::string::npos) << entry;

  // The registrar counts what it decided: two given out, the group of 300 not saved, and
  // three commits, one of them failed, each in the histogram unless beyond its last bound.
  const RegistrarCounters& counted = registrar_->counters();
  EXPECT_EQ(counted.datagrams[static_cast<std::size_t>(Fate::registered)].read(), 2U);
  EXPECT_EQ(counted.datagrams[static_cast<std::size_t>(Fate::not_saved)].read(), 300U);
  EXPECT_EQ(counted.replies_sent.read(), 2U);
  EXPECT_EQ(counted.commits.read(), 3U);
  EXPECT_EQ(counted.commit_failures.read(), 1U);
  std::uint64_t bucketed = 0;
  for (const Count& bucket : counted.commit_buckets) {
    bucketed += bucket.read();
  }
  EXPECT_LE(bucketed, 3U);
  EXPECT_GT(counted.commit_nanoseconds.read(), 0U);
}

// Registrations undone by a failed commit give their address its registration tokens back:
// the same sender registering again at once gets through, and gets the same numbers.
TEST_F(RegistrarTest, AFailedCommitGivesTheRegistrationRateBack) {
  constexpr std::uint16_t kGroup = 300;
  open(Limits{std::nullopt, kGroup});
  std::vector<net::Address> group;
  for (std::uint16_t port = 3000; port < 3000 + kGroup; ++port) {
    group.push_back(address("127.0.0.1:" + std::to_string(port)));
  }
  register_from(group);
  ASSERT_TRUE(state_->limit_pages(*state_->pages()));
  ASSERT_TRUE(registrar_->commit_queued(false));
  EXPECT_TRUE(port_.sent.empty()) << "a full file";
  ASSERT_TRUE(state_->limit_pages(1'000'000));
  register_from(group);  // every one passes the rate again
  ASSERT_TRUE(registrar_->commit_queued(false));
  ASSERT_EQ(port_.sent.size(), kGroup);
  EXPECT_EQ(port_.sent.front(), (Sent{"127.0.0.1:3000", "0"}));
  EXPECT_EQ(port_.sent.back(), (Sent{"127.0.0.1:3299", "299"}));
  EXPECT_EQ(shared_->clients.registered(), kGroup);
}

std::atomic<std::int64_t> now_ms{0};
Admission::Clock::time_point test_clock() {
  return Admission::Clock::time_point(std::chrono::milliseconds(now_ms.load()));
}

// At a bound that holds a few hundred clients, five times as many register, each more than
// the least idle time after the one before: every one is answered, the clients idle the
// longest making room, their rows removed in the same commits; a restart on the file finds
// the clients active last, no more than fit, and numbers on after every one given out.
TEST_F(RegistrarTest, AtTheBoundTheIdleLongestMakeRoomAndARestartKeepsTheClientsOfNow) {
  constexpr std::uint64_t kBound = 48 << 10;
  const Limits limits{kBound, 0, std::chrono::hours(24 * 30), std::chrono::seconds(60)};
  open(limits, test_clock);
  int fit = 0;
  for (;; ++fit) {
    register_from({address("127.0.0.1:" + std::to_string(10000 + fit))});
    ASSERT_TRUE(registrar_->commit_queued(false));
    if (port_.sent.size() == static_cast<std::size_t>(fit)) {
      break;  // refused: the bound is reached, and nobody is idle yet
    }
  }
  ASSERT_GT(fit, 100);
  const int total = 5 * fit;
  for (int i = fit + 1; i <= total; ++i) {
    now_ms += 61'000;
    register_from({address("127.0.0.1:" + std::to_string(10000 + i))});
    ASSERT_TRUE(registrar_->commit_queued(false));
    ASSERT_EQ(port_.sent.size(), static_cast<std::size_t>(i)) << "registration " << i;
    ASSERT_EQ(port_.sent.back().second, std::to_string(i - 1));
  }
  const std::int64_t live = shared_->clients.live();
  EXPECT_LE(live, fit);
  EXPECT_GE(shared_->clients.forgotten(ForgetReason::memory_bound),
            static_cast<std::uint64_t>(total - fit));
  EXPECT_LE(shared_->memory().peak(), kBound);
  const std::vector<std::int64_t> rows = stored();
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(live)) << "the forgotten rows are removed";

  open(limits, test_clock);
  EXPECT_EQ(shared_->clients.live(), live);
  EXPECT_EQ(stored(), rows);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back(), total - 1) << "the clients active last";
  EXPECT_EQ(rows.front(), total - live);
  EXPECT_LE(shared_->memory().used(), kBound);
  now_ms += 61'000;
  register_from({kA});
  ASSERT_TRUE(registrar_->commit_queued(false));
  EXPECT_EQ(port_.sent.back(), (Sent{"127.0.0.1:1000", std::to_string(total)}));
}

// A restart after an outage longer than the idle time: the clients idle all that time are
// forgotten at once, counted, and their rows go with the first commit; the others are served
// with their idle times kept.
TEST_F(RegistrarTest, ARestartAfterAnOutageForgetsTheClientsThatExpiredMeanwhile) {
  register_from({kA, kB, address("127.0.0.1:1002")});
  ASSERT_TRUE(registrar_->commit_queued(false));
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // Clients 0 and 1 last seen two hours ago, client 2 half an hour ago.
  const std::vector<store::Upkeep::Activity> seen = {
      {0, now - 7200}, {1, now - 7200}, {2, now - 1800}};
  ASSERT_TRUE(state_->add({}, {seen, {}}));
  open(Limits{std::nullopt, 0, std::chrono::hours(1), std::chrono::seconds(60)});
  EXPECT_EQ(shared_->clients.live(), 1);
  EXPECT_EQ(shared_->clients.forgotten(ForgetReason::idle), 2U);
  const Outcome forgotten = handler_->handle(request(0, 0, 3, "0"), kA);
  EXPECT_EQ(forgotten.refusal.kind, Refusal::Kind::unknown_client);
  EXPECT_TRUE(forgotten.refusal.forgotten);
  EXPECT_EQ(forgotten.reply.kind, Reply::Kind::notice);
  EXPECT_EQ(handler_->handle(request(0, 0, 3, "2"), address("127.0.0.1:1002")).reply.payload,
            "0,78.539816");
  ASSERT_TRUE(registrar_->commit_queued(false));
  EXPECT_EQ(stored(), (std::vector<std::int64_t>{2}));
  const std::vector<std::string> found = messages();
  EXPECT_EQ(std::count(found.begin(), found.end(), "clients forgotten"), 1);
  // Half an hour more without a word, and client 2 goes too.
  open(Limits{std::nullopt, 0, std::chrono::minutes(20), std::chrono::seconds(60)});
  EXPECT_EQ(shared_->clients.live(), 0);
  register_from({kA});
  ASSERT_TRUE(registrar_->commit_queued(false));
  EXPECT_EQ(port_.sent.back(), (Sent{"127.0.0.1:1000", "3"}));
}

}  // namespace
}  // namespace circle::server
