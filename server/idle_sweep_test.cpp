#include "server/idle_sweep.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "protocol/request.hpp"
#include "server/handler.hpp"
#include "server/shared_state.hpp"
#include "server/state_probe_test.hpp"

namespace circle::server {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The tests' clock, which they move themselves.
std::atomic<std::int64_t> now_ms{0};
Admission::Clock::time_point test_clock() {
  return Admission::Clock::time_point(milliseconds(now_ms.load()));
}

net::Address sender(int port) {
  return *net::resolve("127.0.0.1:" + std::to_string(port));
}

std::string request(std::int64_t request_number, std::int64_t counter, std::int64_t client) {
  const protocol::Request data{request_number, counter, 0, 0, 3, 4, std::to_string(client)};
  std::vector<char> out(protocol::encoded_request_bound(data.Client.size()));
  return std::string(*protocol::encode_request(data, out));
}

// A server's state without a state file, as its sweeper sweeps it: one worker's handler on
// it, the registrations each from a port of their own.
class Forgetting : public ::testing::Test {
 protected:
  void make(const Limits& limits) {
    sweep_.reset();
    handler_.reset();
    state_.reset();
    state_.emplace(limits, test_clock);
    handler_.emplace(*state_);
    sweep_.emplace(*state_);
  }

  // Registers from port 10000 + the number it expects: the number given, or none.
  std::optional<std::int64_t> registered() {
    const std::int64_t expected = state_->clients.registered();
    const Outcome outcome = handler_->handle("conn", sender(10000 + static_cast<int>(expected)));
    if (!outcome.reply) {
      return std::nullopt;
    }
    EXPECT_EQ(outcome.reply.client_number, expected);
    return outcome.reply.client_number;
  }

  // Client `client` asks again (a new request number each time, in order); its outcome.
  Outcome ask(std::int64_t client) {
    std::int64_t& next = asked_[client];
    ++next;
    return handler_->handle(request(next - 1, next - 1, client),
                            sender(10000 + static_cast<int>(client)));
  }

  // Time passes, and the activity clock ticks as the sweeper makes it tick.
  void pass(milliseconds time) {
    now_ms += time.count();
    (void)state_->activity.advance();
  }

  // A whole pass, when one is due, as the sweeper makes it.
  void sweep() {
    while (sweep_->step()) {
    }
  }

  std::optional<SharedState> state_;
  std::optional<Handler> handler_;
  std::optional<IdleSweep> sweep_;
  std::map<std::int64_t, std::int64_t> asked_;
};

TEST_F(Forgetting, AClientIdleForTheIdleTimeIsForgottenAndOneThatKeepsAskingIsNot) {
  make(Limits{std::nullopt, 0, seconds(1), seconds(0)});
  ASSERT_EQ(registered(), 0);
  ASSERT_EQ(registered(), 1);
  ASSERT_TRUE(ask(1).reply);
  for (int i = 0; i < 8; ++i) {
    pass(milliseconds(500));
    sweep();
    EXPECT_EQ(ask(0).reply.kind, Reply::Kind::answer) << "asking every 0.5 s, at " << i;
  }
  EXPECT_EQ(state_->clients.live(), 1);
  EXPECT_EQ(state_->clients.forgotten(ForgetReason::idle), 1U);
  EXPECT_EQ(StateProbe::cached(*state_, 1, 0), 0) << "its answers went with it";
  // The forgotten client is told to register again; its number is never given again.
  const Outcome told = ask(1);
  EXPECT_EQ(told.refusal.kind, Refusal::Kind::unknown_client);
  EXPECT_TRUE(told.refusal.forgotten);
  EXPECT_EQ(told.reply.kind, Reply::Kind::notice);
  EXPECT_EQ(registered(), 2);
  EXPECT_EQ(ask(2).reply.kind, Reply::Kind::answer);
  EXPECT_EQ(StateProbe::cached(*state_, 0, 7), 78.53981633974483);
}

// Churn: round after round of clients that register, ask once and leave. The chunks of
// records go back as their clients are forgotten and the index follows the chunks alive, so
// the memory held is the same after the tenth round as after the first.
TEST_F(Forgetting, TheMemoryOfForgottenClientsGoesBackAndDoesNotGrowWithTheHistory) {
  make(Limits{std::nullopt, 0, seconds(1), seconds(0)});
  constexpr int kPerRound = 64 * 40;
  std::optional<std::uint64_t> after_first;
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < kPerRound; ++i) {
      const std::optional<std::int64_t> number = registered();
      ASSERT_TRUE(number);
      ASSERT_TRUE(ask(*number).reply);
    }
    const std::uint64_t held = state_->memory().used();
    pass(seconds(2));
    sweep();
    EXPECT_EQ(state_->clients.live(), 0);
    EXPECT_LT(state_->memory().used() + std::uint64_t{39} * 4096, held)
        << "the chunks of round " << round;
    if (!after_first) {
      after_first = state_->memory().used();
    }
    EXPECT_LE(state_->memory().used(), *after_first) << "round " << round;
  }
  EXPECT_EQ(state_->clients.registered(), 10 * kPerRound);
}

// At the memory bound, each registration makes room by forgetting the clients idle the
// longest, at least the least idle time each; a client that keeps working is never taken,
// and the bound holds throughout.
TEST_F(Forgetting, AtTheBoundTheClientsIdleTheLongestMakeRoomAndAWorkingOneNever) {
  constexpr std::uint64_t kBound = 32 << 10;
  // An idle time beyond the whole test's, so that only the bound forgets.
  make(Limits{kBound, 0, std::chrono::hours(24 * 7), seconds(60)});
  ASSERT_EQ(registered(), 0);
  int fit = 1;
  while (registered()) {
    ++fit;
  }
  EXPECT_EQ(handler_->handle("conn", sender(9999)).refusal.kind, Refusal::Kind::too_many_clients)
      << "none idle long enough yet";
  for (int i = 0; i < 3 * fit; ++i) {
    pass(seconds(31));
    ASSERT_EQ(ask(0).reply.kind, Reply::Kind::answer) << i;
    pass(seconds(31));
    sweep();
    ASSERT_TRUE(registered()) << "registration " << i << " of " << 3 * fit;
  }
  EXPECT_GE(state_->clients.forgotten(ForgetReason::memory_bound), 2U * static_cast<unsigned>(fit));
  EXPECT_EQ(state_->clients.forgotten(ForgetReason::idle), 0U);
  EXPECT_LE(state_->memory().peak(), kBound);
  // The last registered are the ones kept.
  const std::int64_t last = state_->clients.registered() - 1;
  EXPECT_EQ(ask(last).reply.kind, Reply::Kind::answer);
  EXPECT_EQ(ask(1).refusal.kind, Refusal::Kind::unknown_client);
}

TEST_F(Forgetting, NothingIsForgottenWithAnIdleTimeOf0) {
  constexpr std::uint64_t kBound = 160 << 10;
  make(Limits{kBound, 0, seconds(0), seconds(60)});
  while (registered()) {
  }
  pass(std::chrono::hours(48));
  sweep();
  // The pass may free an index of chunks left for the readers, which makes room for a few.
  while (registered()) {
  }
  EXPECT_EQ(handler_->handle("conn", sender(9999)).refusal.kind, Refusal::Kind::too_many_clients);
  EXPECT_EQ(ask(0).reply.kind, Reply::Kind::answer);
  EXPECT_EQ(state_->clients.forgotten(ForgetReason::idle) +
                state_->clients.forgotten(ForgetReason::memory_bound),
            0U);
}

}  // namespace
}  // namespace circle::server
