/*
 * Drives a token bucket with hand-picked times instead of a running clock, so the burst, the
 * refill, a returned token and the zero rate are checked exactly and without sleeping.
 */
#include "rate/token_bucket.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace circle::rate {
namespace {

using namespace std::chrono_literals;

int taken(const TokenRate& rate, TokenBucket& bucket, Clock::time_point now, int tries) {
  int count = 0;
  for (int i = 0; i < tries; ++i) {
    count += rate.take(bucket, now) ? 1 : 0;
  }
  return count;
}

TEST(TokenBucket, ABurstThenOneTokenAnIntervalThenFullAgain) {
  const TokenRate rate(4);  // a token every 250 ms
  const Clock::time_point start(1h);
  TokenBucket bucket;
  EXPECT_TRUE(bucket.full(start));
  EXPECT_EQ(taken(rate, bucket, start, 10), 4);
  EXPECT_FALSE(bucket.full(start));
  // Four takes left full_at at 1000 ms, here 751 ms ahead and just over the 750 ms burst; at 250
  // ms the gap is exactly 750 and one take passes.
  EXPECT_EQ(taken(rate, bucket, start + 249ms, 1), 0);
  EXPECT_EQ(taken(rate, bucket, start + 250ms, 2), 1);
  // The last token taken at 250 ms comes back a second later.
  EXPECT_FALSE(bucket.full(start + 1249ms));
  EXPECT_TRUE(bucket.full(start + 1250ms));
  EXPECT_EQ(taken(rate, bucket, start + 1250ms, 10), 4);
}

TEST(TokenBucket, AGivenBackTokenCanBeTakenAgain) {
  const TokenRate rate(2);
  const Clock::time_point now(1h);
  TokenBucket bucket;
  EXPECT_EQ(taken(rate, bucket, now, 3), 2);
  // Two takes put full_at 1000 ms ahead; giving one back leaves 500, the whole burst, so one more
  // passes.
  rate.give_back(bucket);
  EXPECT_EQ(taken(rate, bucket, now, 3), 1);
}

TEST(TokenBucket, NoLimitAtZero) {
  const TokenRate rate(0);
  TokenBucket bucket;
  EXPECT_TRUE(rate.unlimited());
  EXPECT_EQ(taken(rate, bucket, Clock::time_point(1h), 1000), 1000);
}

}  // namespace
}  // namespace circle::rate
