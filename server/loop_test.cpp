#include "server/loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "eventlog/repeatable_test.hpp"
#include "protocol/request.hpp"
#include "server/admission.hpp"
#include "server/state_probe_test.hpp"

namespace circle::server {
namespace {

// The rate limit's clock: it moves only when a test moves it.
std::chrono::steady_clock::time_point rate_now{};
std::chrono::steady_clock::time_point rate_clock() {
  return rate_now;
}
// Every entry, in JSON, with the time and the stack fixed and the rate limit's clock moved by
// hand, so the same calls give the same bytes. One entry of a rate-limited message passes
// each second.
eventlog::Config every_entry() {
  eventlog::Config config;
  config.layout = eventlog::Layout::json;
  config.level = eventlog::Level::all;
  config.limit = 1;
  return eventlog::testing::repeatable(config, {.steady_clock = rate_clock});
}

net::Address address(const char* endpoint) {
  return *net::resolve(endpoint);
}

const net::Address kA = address("127.0.0.1:1000");
const net::Address kB = address("127.0.0.1:1001");
const net::Address kUnreachable = address("[::1]:1002");  // every send to it fails

Status outcome_for(const net::Address& to) {
  if (to == kUnreachable) {
    return Error(ErrorKind::system, "send to [::1]:1002 from [::]:6000: Network is unreachable",
                 ENETUNREACH);
  }
  return {};
}

std::string request(std::int64_t request_number, std::int64_t counter, std::int64_t px,
                    std::string client) {
  const protocol::Request data{request_number, counter, 0, 0, px, 4, std::move(client)};
  std::vector<char> out(protocol::encoded_request_bound(data.Client.size()));
  return std::string(*protocol::encode_request(data, out));
}

struct Datagram {
  net::Address sender;
  std::string payload;
};

// A datagram sent: where to, and what.
using Sent = std::pair<std::string, std::string>;

// A socket stand-in: each receive hands out the next of `batches`, the last one with a
// SIGTERM; each send is recorded, and fails for kUnreachable.
class FakePort final : public Port {
 public:
  explicit FakePort(std::vector<std::vector<Datagram>> batches) : batches_(std::move(batches)) {}

  Result<int> receive(net::DatagramBatch& batch) override {
    batch.clear();
    if (next_ == batches_.size()) {
      return SIGTERM;
    }
    if (before_batch) {
      before_batch(next_);
    }
    for (const Datagram& datagram : batches_[next_]) {
      EXPECT_TRUE(batch.add(datagram.payload, datagram.sender));
    }
    ++next_;
    return next_ == batches_.size() ? SIGTERM : 0;
  }

  void send(net::ReplyBatch& replies) override {
    ++sends;
    if (on_send) {
      on_send(replies);
    }
    for (std::size_t i = 0; i < replies.size(); ++i) {
      sent.emplace_back(replies.destination(i).to_string(), std::string(replies.payload(i)));
      replies.set_outcome(i, outcome_for(replies.destination(i)));
    }
  }

  std::function<void(std::size_t)> before_batch;  // called with the batch's index
  std::function<void(const net::ReplyBatch&)> on_send;
  std::vector<Sent> sent;
  int sends = 0;

 private:
  std::vector<std::vector<Datagram>> batches_;
  std::size_t next_ = 0;
};

// What a run gave: the datagrams sent and the log entries, in order.
struct Observed {
  std::vector<Sent> sent;
  std::vector<std::string> entries;
};

// Keeps the entries in memory, except every seventh, which it refuses as a stalled reader
// would: the log then counts it and reports the loss before the next entry it writes.
class LossySink final : public eventlog::Sink {
 public:
  bool write(std::string_view entry) override {
    if (++writes_ % 7 == 0) {
      return false;
    }
    entries.emplace_back(entry);
    return true;
  }
  std::vector<std::string> entries;

 private:
  int writes_ = 0;
};

// The loop of one datagram at a time: handle, send, report. A second passes on the rate
// limit's clock before every `period` datagrams, where the batched run begins a batch.
Observed one_at_a_time(const std::vector<Datagram>& datagrams, std::size_t period) {
  rate_now = {};
  LossySink sink;
  eventlog::Logger log("~", every_entry(), sink);
  LoneWorker worker;
  Observed observed;
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    if (i % period == 0) {
      rate_now += std::chrono::seconds(1);
    }
    const Datagram& datagram = datagrams[i];
    const Outcome outcome = worker.handler.handle(datagram.payload, datagram.sender);
    if (outcome.reply) {
      observed.sent.emplace_back(datagram.sender.to_string(), std::string(outcome.reply.payload));
    }
    report(log, outcome, outcome_for(datagram.sender), datagram.sender);
  }
  observed.entries = sink.entries;
  return observed;
}

// The batched loop, with the datagrams cut into batches of `size`, a second passing on the
// rate limit's clock before each.
Observed in_batches(const std::vector<Datagram>& datagrams, std::size_t size) {
  std::vector<std::vector<Datagram>> batches;
  for (std::size_t i = 0; i < datagrams.size(); i += size) {
    batches.emplace_back(
        datagrams.begin() + static_cast<std::ptrdiff_t>(i),
        datagrams.begin() + static_cast<std::ptrdiff_t>(std::min(i + size, datagrams.size())));
  }
  rate_now = {};
  LossySink sink;
  eventlog::Logger log("~", every_entry(), sink);
  LoneWorker worker;
  FakePort port(std::move(batches));
  port.before_batch = [](std::size_t /*index*/) { rate_now += std::chrono::seconds(1); };
  IgnoredSignals ignored;
  Loop loop(worker.handler, port, log, ignored, size);
  EXPECT_EQ(loop.run(), SIGTERM);
  return {port.sent, sink.entries};
}

// Every way a datagram can end, and every send that fails.
const std::vector<Datagram>& mixed_datagrams() {
  static const std::vector<Datagram> datagrams = {
      {kA, "conn"},                           // 0
      {kUnreachable, "conn"},                 // 1, whose reply fails
      {kA, request(0, 0, 3, "0")},            // answered
      {kA, request(0, 0, 3, "0")},            // the same again: a duplicate
      {kA, "{\"Numpackage\":"},               // junk
      {kUnreachable, request(0, 0, 5, "1")},  // answered, the send fails
      {kB, request(1, 0, 1, "0")},            // not client 0's address
      {kA, "conn"},                           // 2
      {kA, request(0, 1, 30, "0")},           // a re-send, from the cache
      {kA, request(0, 0, 2, "2")},            // client 2, registered in this batch
      {kB, request(0, 0, 1, "7")},            // never given out
      {kUnreachable, "conn"},                 // 3, whose reply fails
      {kA, request(0, 1, 3, "0")},            // a duplicate: its bucket holds it back
      {kB, ""},                               // empty
      {kA, request(0, 0, 3, "0")},            // older than the last accepted
      {kUnreachable, request(1, 1, 1, "1")},  // answered, the send fails
      {kA, request(1, 2, 1, "0")},            // answered
  };
  return datagrams;
}

TEST(Loop, BatchesSendAndLogExactlyAsOneDatagramAtATime) {
  const std::vector<Datagram>& datagrams = mixed_datagrams();
  for (const std::size_t size :
       {std::size_t{1}, std::size_t{3}, std::size_t{5}, datagrams.size()}) {
    SCOPED_TRACE("batches of " + std::to_string(size));
    const Observed expected = one_at_a_time(datagrams, size);
    const Observed batched = in_batches(datagrams, size);
    EXPECT_EQ(batched.sent, expected.sent);
    EXPECT_EQ(batched.entries, expected.entries);
    if (size == 5) {
      // The fixture covers what it claims: replies, failed sends, entries held back and
      // lost, and the log's notices of both.
      EXPECT_EQ(expected.sent.size(), 12U);
      const auto notices = [&](const char* message) {
        return std::count_if(
            expected.entries.begin(), expected.entries.end(),
            [&](const std::string& entry) { return entry.find(message) != std::string::npos; });
      };
      EXPECT_GE(notices("\"_m\":\"log entries suppressed\""), 1);
      EXPECT_GE(notices("\"_m\":\"log entries lost\""), 1);
      EXPECT_GE(notices("\"_m\":\"sending message to client\""), 1);
    }
  }
}

TEST(Loop, CountsWhatBecameOfEveryDatagramAndSend) {
  eventlog::MemorySink sink;
  eventlog::Logger log("~", every_entry(), sink);
  LoneWorker worker;
  const std::vector<Datagram>& datagrams = mixed_datagrams();
  FakePort port(
      {{datagrams.begin(), datagrams.begin() + 5}, {datagrams.begin() + 5, datagrams.end()}});
  IgnoredSignals ignored;
  Loop loop(worker.handler, port, log, ignored);
  EXPECT_EQ(loop.run(), SIGTERM);
  const WorkerCounters& counted = loop.counters();
  std::vector<std::uint64_t> by_fate;
  for (const Count& count : counted.datagrams) {
    by_fate.push_back(count.read());
  }
  // In the order of Fate: cache, computed, duplicate, undecodable, unknown, registered,
  // refused by rate, at the bound, out of memory, not saved.
  EXPECT_EQ(by_fate, (std::vector<std::uint64_t>{1, 5, 3, 2, 2, 4, 0, 0, 0, 0}));
  EXPECT_EQ(counted.replies_sent.read(), 6U);
  EXPECT_EQ(counted.send_failures.read(), 4U);
  EXPECT_EQ(counted.notices_sent.read(), 2U) << "the two unknown clients' notices";
  EXPECT_EQ(counted.answers_cached.read(), 5U);
}

// A datagram over the receive limit arrives cut; what is left of it may read as a request,
// but it is refused as "decode message" and changes nothing.
TEST(Loop, ADatagramCutToItsSlotIsNoRequestWhateverItsFirstBytes) {
  eventlog::MemorySink sink;
  eventlog::Config unlimited = every_entry();
  unlimited.limit = 0;
  eventlog::Logger log("~", unlimited, sink);
  LoneWorker worker;
  const std::string whole = request(0, 0, 3, "0");
  FakePort port({{{kA, "conn"},
                  {kA, whole + std::string(1728 - whole.size(), ' ')},
                  {kA, whole + std::string(60095 - whole.size(), ' ')},
                  {kA, whole + std::string(128 - whole.size(), ' ')}}});
  IgnoredSignals ignored;
  Loop loop(worker.handler, port, log, ignored);
  EXPECT_EQ(loop.run(), SIGTERM);
  EXPECT_EQ(port.sent,
            (std::vector<Sent>{{"127.0.0.1:1000", "0"}, {"127.0.0.1:1000", "0,78.539816"}}))
      << "answered only whole, with counter 0 still unused";
  std::vector<std::string> refusals;
  for (const std::string& entry : sink.entries()) {
    if (entry.find(R"("_m":"decode message")") != std::string::npos) {
      refusals.push_back(entry.substr(entry.find(R"("error":)")));
    }
  }
  ASSERT_EQ(refusals.size(), 2U);
  EXPECT_EQ(refusals[0].rfind(R"("error":"a datagram of 1728 bytes, over the 128-byte limit")", 0),
            0U)
      << refusals[0];
  EXPECT_NE(refusals[1].find("60095 bytes"), std::string::npos) << refusals[1];
  EXPECT_EQ(loop.counters().datagrams[static_cast<std::size_t>(Fate::undecodable)].read(), 2U);
}

// The signals' clock: it moves only when a test moves it.
std::chrono::steady_clock::time_point signal_now{};
std::chrono::steady_clock::time_point signal_clock() {
  return signal_now;
}

// A socket stand-in that hands out `signals` one receive each, with no datagram, then SIGTERM.
class SignalPort final : public Port {
 public:
  explicit SignalPort(std::vector<int> signals) : signals_(std::move(signals)) {}
  Result<int> receive(net::DatagramBatch& batch) override {
    batch.clear();
    if (next_ == signals_.size()) {
      return SIGTERM;
    }
    if (before_signal) {
      before_signal(next_);
    }
    return signals_[next_++];
  }
  void send(net::ReplyBatch& /*replies*/) override {}
  std::function<void(std::size_t)> before_signal;  // called with the signal's index

 private:
  std::vector<int> signals_;
  std::size_t next_ = 0;
};

// A burst of ignored signals, spread over the loops of two workers, is told once a minute per
// signal, with the number held back since.
TEST(Loop, IgnoredSignalsAreToldAtMostOnceAMinuteEachWithTheNumberHeldBack) {
  eventlog::MemorySink sink;
  eventlog::Logger log("~", every_entry(), sink);
  LoneWorker worker;
  signal_now = {};
  IgnoredSignals ignored(signal_clock);
  std::vector<int> burst(1000, SIGHUP);
  burst[500] = SIGUSR1;
  SignalPort first(burst);
  SignalPort second(burst);
  // 59 s pass during the first worker's burst, and one more second before the second's half
  // way through its own.
  first.before_signal = [](std::size_t index) {
    if (index == 999) {
      signal_now += std::chrono::seconds(59);
    }
  };
  second.before_signal = [](std::size_t index) {
    if (index == 400) {
      signal_now += std::chrono::seconds(1);
    }
  };
  Loop one(worker.handler, first, log, ignored);
  Loop two(worker.handler, second, log, ignored);
  EXPECT_EQ(one.run(), SIGTERM);
  EXPECT_EQ(two.run(), SIGTERM);
  std::vector<std::string> told;
  for (const std::string& entry : sink.entries()) {
    if (entry.find(R"("_m":"ignoring signal")") != std::string::npos) {
      told.push_back(entry.substr(entry.find(R"("signal":)")));
    }
  }
  // SIGHUP: at once, then after the minute with the 998 of the first worker and the 400 of the
  // second held back; SIGUSR1 once, its second coming after the minute of its first too.
  EXPECT_EQ(told, (std::vector<std::string>{R"("signal":"SIGHUP", "suppressed":0})"
                                            "\n",
                                            R"("signal":"SIGUSR1", "suppressed":0})"
                                            "\n",
                                            R"("signal":"SIGHUP", "suppressed":1398})"
                                            "\n",
                                            R"("signal":"SIGUSR1", "suppressed":0})"
                                            "\n"}));
}

TEST(Loop, ABatchOfRepliesLeavesInOneSendWhenNothingIsLogged) {
  eventlog::MemorySink sink;
  eventlog::Config quiet = every_entry();
  quiet.level = eventlog::Level::error;
  eventlog::Logger log("~", quiet, sink);
  LoneWorker worker;
  FakePort port({{{kA, "conn"}, {kB, "conn"}, {kA, request(0, 0, 3, "0")}}});
  IgnoredSignals ignored;
  Loop loop(worker.handler, port, log, ignored);
  EXPECT_EQ(loop.run(), SIGTERM);
  EXPECT_EQ(port.sends, 1);
  EXPECT_EQ(port.sent, (std::vector<Sent>{{"127.0.0.1:1000", "0"},
                                          {"127.0.0.1:1001", "1"},
                                          {"127.0.0.1:1000", "0,78.539816"}}));
  EXPECT_TRUE(sink.entries().empty());
}

}  // namespace
}  // namespace circle::server
