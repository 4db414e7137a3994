#include "server/admission.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>  // NOLINT(modernize-deprecated-headers): setenv and unsetenv

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace circle::server {
namespace {

using namespace std::chrono_literals;
using Clock = RegistrationLimiter::Clock;

constexpr std::uint64_t kKiB = 1024;

struct MemoryCase {
  std::string text;
  std::optional<std::uint64_t> bound;  // none: no bound
  bool ok = true;
};

TEST(ParseMemoryBound, BytesWithAnOptionalSuffix) {
  const std::vector<MemoryCase> cases = {
      {"", std::nullopt},
      {"1", 1},
      {"4096", 4096},
      {"64K", 64 * kKiB},
      {"192M", 192 * kKiB * kKiB},
      {"2G", 2 * kKiB * kKiB * kKiB},
      {"007M", 7 * kKiB * kKiB},
      {"18446744073709551615", UINT64_MAX},
      {"17179869183G", 17179869183 * kKiB * kKiB * kKiB},
      {"17179869184G", std::nullopt, false},
      {"18446744073709551616", std::nullopt, false},
      {"0", std::nullopt, false},
      {"0K", std::nullopt, false},
      {"64k", std::nullopt, false},
      {"64KB", std::nullopt, false},
      {"64 K", std::nullopt, false},
      {"K", std::nullopt, false},
      {"1.5G", std::nullopt, false},
      {"-1", std::nullopt, false},
      {"+1", std::nullopt, false},
      {" 1", std::nullopt, false},
      {"1T", std::nullopt, false},
      {"unlimited", std::nullopt, false},
  };
  for (const MemoryCase& c : cases) {
    const auto parsed = parse_memory_bound("CIRCLE_SERVER_MEMORY", c.text);
    ASSERT_EQ(parsed.ok(), c.ok) << '"' << c.text << '"';
    if (c.ok) {
      EXPECT_EQ(*parsed, c.bound) << '"' << c.text << '"';
    } else {
      EXPECT_EQ(parsed.error().kind(), ErrorKind::setting);
    }
  }
}

TEST(ParseMemoryBound, SaysWhatIsWrong) {
  EXPECT_EQ(parse_memory_bound("CIRCLE_SERVER_MEMORY", "64KB").error().description(),
            "CIRCLE_SERVER_MEMORY=\"64KB\": not a number of bytes with an optional K, M or G "
            "suffix");
  EXPECT_EQ(parse_memory_bound("CIRCLE_SERVER_MEMORY", "0").error().description(),
            "CIRCLE_SERVER_MEMORY=\"0\": a bound of 0 bytes leaves no room for any client; leave "
            "it empty for no bound");
  EXPECT_EQ(parse_memory_bound("CIRCLE_SERVER_MEMORY", "99999999999G").error().description(),
            "CIRCLE_SERVER_MEMORY=\"99999999999G\": more bytes than 64 bits can count");
}

TEST(ParseRegistrationRate, AWholeNumberOrTheDefault) {
  struct RateCase {
    std::string text;
    std::optional<std::uint32_t> rate;  // none: malformed
  };
  const std::vector<RateCase> cases = {
      {"", kDefaultRegistrationsPerSecond},
      {"0", 0},
      {"7", 7},
      {"1000000000", 1'000'000'000},
      {"1000000001", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"1e3", std::nullopt},
      {"ten", std::nullopt},
      {"10 ", std::nullopt},
  };
  for (const RateCase& c : cases) {
    const auto parsed = parse_registration_rate("CIRCLE_SERVER_REGISTRATIONS", c.text);
    ASSERT_EQ(parsed.ok(), c.rate.has_value()) << '"' << c.text << '"';
    if (c.rate) {
      EXPECT_EQ(*parsed, *c.rate);
    } else {
      EXPECT_EQ(parsed.error().kind(), ErrorKind::setting);
    }
  }
  EXPECT_EQ(parse_registration_rate("CIRCLE_SERVER_REGISTRATIONS", "ten").error().description(),
            "CIRCLE_SERVER_REGISTRATIONS=\"ten\": not a whole number of registrations a second (0 "
            "for no limit)");
}

// Each case runs in a process of its own, so the variables it sets go nowhere else.
TEST(LimitsFromEnvironment, ReadsBothVariables) {
  ASSERT_EQ(::unsetenv("CIRCLE_SERVER_MEMORY"), 0);
  ASSERT_EQ(::setenv("CIRCLE_SERVER_REGISTRATIONS", "", 1), 0);
  auto limits = limits_from_environment();
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->memory, std::nullopt);
  EXPECT_EQ(limits->registrations_per_second, kDefaultRegistrationsPerSecond);

  ASSERT_EQ(::setenv("CIRCLE_SERVER_MEMORY", "3M", 1), 0);
  ASSERT_EQ(::setenv("CIRCLE_SERVER_REGISTRATIONS", "0", 1), 0);
  limits = limits_from_environment();
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->memory, 3 * kKiB * kKiB);
  EXPECT_EQ(limits->registrations_per_second, 0U);

  ASSERT_EQ(::setenv("CIRCLE_SERVER_REGISTRATIONS", "many", 1), 0);
  limits = limits_from_environment();
  ASSERT_FALSE(limits);
  EXPECT_TRUE(limits.error().description().starts_with("CIRCLE_SERVER_REGISTRATIONS="));
  ASSERT_EQ(::setenv("CIRCLE_SERVER_MEMORY", "3MB", 1), 0);
  EXPECT_TRUE(limits_from_environment().error().description().starts_with("CIRCLE_SERVER_MEMORY="));
}

// A bound that parses but cannot hold one client, such as "192" meant as "192M", is refused
// with the least that works, which depends on the registration table.
TEST(LimitsFromEnvironment, RefusesABoundTooSmallForOneClient) {
  for (const std::uint32_t rate : {0U, 100U}) {
    SCOPED_TRACE(rate);
    ASSERT_EQ(::setenv("CIRCLE_SERVER_REGISTRATIONS", std::to_string(rate).c_str(), 1), 0);
    const std::uint64_t least = least_memory_bound(RegistrationLimiter(rate).table_bytes());
    ASSERT_EQ(::setenv("CIRCLE_SERVER_MEMORY", std::to_string(least - 1).c_str(), 1), 0);
    const auto refused = limits_from_environment();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::setting);
    EXPECT_EQ(refused.error().description(),
              "CIRCLE_SERVER_MEMORY=\"" + std::to_string(least - 1) +
                  "\": too small for the server's tables and one client, which need at least " +
                  std::to_string(least) + " bytes (" + std::to_string((least + 1023) / 1024) +
                  "K)");
    ASSERT_EQ(::setenv("CIRCLE_SERVER_MEMORY", std::to_string(least).c_str(), 1), 0);
    const auto taken = limits_from_environment();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->memory, least);
  }
}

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
  EXPECT_EQ(admitted(limiter, a, kStart + 350ms, 5), 2);
  // Left alone for a second, the bucket is full again, and no fuller.
  EXPECT_EQ(admitted(limiter, a, kStart + 1350ms, 20), 10);
}

TEST(RegistrationLimiter, OneBucketPerAddressWhateverThePort) {
  RegistrationLimiter limiter(3);
  EXPECT_EQ(admitted(limiter, address("127.0.0.1:1000"), kStart, 2), 2);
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
  RegistrationLimiter limiter(5, RegistrationLimiter::kWays);
  const std::size_t bytes = limiter.table_bytes();
  EXPECT_GT(bytes, 0U);
  const net::Address flooder = address("127.0.0.1:1000");
  EXPECT_EQ(admitted(limiter, flooder, kStart, 10), 5);
  for (int i = 0; i < 10'000; ++i) {
    const std::string endpoint = "10." + std::to_string(i / 256 % 256) + "." +
                                 std::to_string(i % 256) + ".1:" + std::to_string(2000 + i % 7);
    ASSERT_TRUE(limiter.admit(address(endpoint.c_str()), kStart + 1ms)) << endpoint;
  }
  EXPECT_EQ(admitted(limiter, flooder, kStart + 1ms, 5), 0);
  EXPECT_EQ(limiter.table_bytes(), bytes);

  RegistrationLimiter large(5, 100'000);
  EXPECT_GT(large.table_bytes(), 100'000 * sizeof(net::PackedAddress));
}

}  // namespace
}  // namespace circle::server
