/*
 * Checks the per-address registration limiter by passing it explicit times, so no test waits on a
 * real clock. A helper repeats admit() for one sender at one instant and counts what passes. The
 * tests use it to follow the burst and refill, which senders share a bucket, refunds, the
 * unlimited case and which bucket a crowded table gives up.
 */
#include "server/admission.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace circle::server {
namespace {

using namespace std::chrono_literals;
using Clock = RegistrationLimiter::Clock;

net::Address address(const char* endpoint) {
  return *net::resolve(endpoint);
}

// How many of `count` registrations from `sender` at `now` pass.
int admitted(RegistrationLimiter& limiter, const net::Address& sender, Clock::time_point now,
             int count) {
  int passed = 0;
  for (int i = 0; i < count; ++i) {
    passed += limiter.admit(sender, now) ? 1 : 0;
  }
  return passed;
}

const Clock::time_point kStart = Clock::time_point() + 1000h;

TEST(RegistrationLimiter, ABurstThenTheRate) {
  RegistrationLimiter limiter(10);
  const net::Address a = address("127.0.0.1:1000");
  EXPECT_EQ(admitted(limiter, a, kStart, 12), 10);
  EXPECT_EQ(admitted(limiter, a, kStart + 99ms, 5), 0);
  EXPECT_EQ(admitted(limiter, a, kStart + 100ms, 5), 1);
  // The bucket is full again at 1100 ms, 750 ms ahead of now; two takes stretch that to 950, past
  // the 900 ms burst.
  EXPECT_EQ(admitted(limiter, a, kStart + 350ms, 5), 2);
  // Left alone for a second, the bucket is full again, and no fuller.
  EXPECT_EQ(admitted(limiter, a, kStart + 1350ms, 20), 10);
}

TEST(RegistrationLimiter, OneBucketPerAddressWhateverThePort) {
  RegistrationLimiter limiter(3);
  EXPECT_EQ(admitted(limiter, address("127.0.0.1:1000"), kStart, 2), 2);
  // Both ports draw on the same three tokens: two are gone, so one is left.
  EXPECT_EQ(admitted(limiter, address("127.0.0.1:1001"), kStart, 2), 1);
  EXPECT_EQ(admitted(limiter, address("127.0.0.1:1002"), kStart, 2), 0);
  EXPECT_EQ(admitted(limiter, address("127.0.0.2:1000"), kStart, 5), 3);
  EXPECT_EQ(admitted(limiter, address("[::1]:1000"), kStart, 5), 3);
}

TEST(RegistrationLimiter, ARefundGivesOneBack) {
  RegistrationLimiter limiter(2);
  const net::Address a = address("127.0.0.1:1000");
  EXPECT_EQ(admitted(limiter, a, kStart, 3), 2);
  limiter.refund(a);
  EXPECT_EQ(admitted(limiter, a, kStart, 3), 1);
}

TEST(RegistrationLimiter, NoLimitKeepsNoTable) {
  RegistrationLimiter limiter(0);
  EXPECT_EQ(admitted(limiter, address("127.0.0.1:1000"), kStart, 100'000), 100'000);
  EXPECT_EQ(limiter.table_bytes(), 0U);
}

// However many addresses send, the table stays its size; each new address gets its
// registration; and the address that flooded is the last to lose its bucket.
TEST(RegistrationLimiter, TheTableIsBoundedAndKeepsTheFlooderLimited) {
  // The table is a single set of four places, so all addresses here compete for them and evictions
  // are certain.
  RegistrationLimiter limiter(5, RegistrationLimiter::kWays);
  const std::size_t bytes = limiter.table_bytes();
  EXPECT_GT(bytes, 0U);
  const net::Address flooder = address("127.0.0.1:1000");
  EXPECT_EQ(admitted(limiter, flooder, kStart, 10), 5);
  for (int i = 0; i < 10'000; ++i) {
    const std::string endpoint = "10." + std::to_string(i / 256 % 256) + "." +
                                 std::to_string(i % 256) + ".1:" + std::to_string(2000 + i % 7);
    // A newcomer's bucket is full again at 201 ms, the flooder's at 1000 ms, so eviction, which
    // picks the earliest time, never reaches the flooder.
    ASSERT_TRUE(limiter.admit(address(endpoint.c_str()), kStart + 1ms)) << endpoint;
  }
  EXPECT_EQ(admitted(limiter, flooder, kStart + 1ms, 5), 0);
  EXPECT_EQ(limiter.table_bytes(), bytes);

  // Each place holds a time point beside its address, so the addresses alone are a lower bound.
  RegistrationLimiter large(5, 100'000);
  EXPECT_GT(large.table_bytes(), 100'000 * sizeof(net::PackedAddress));
}

}  // namespace
}  // namespace circle::server
