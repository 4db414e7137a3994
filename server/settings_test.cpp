/*
 * Tests the parse functions with tables of texts and expected results, the memory detection with
 * cgroup files laid out in a temporary folder, and settings_from_environment() by setting real
 * environment variables. In the tables an expected value of none mostly stands for a refusal, and
 * refusals must be of kind ErrorKind::setting. The environment tests change variables of the whole
 * process, so the order of their steps matters: a variable left malformed would end a later
 * reading early. Success is asserted before a result is opened, because a failed one holds no
 * value.
 */
#include "server/settings.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>  // NOLINT(modernize-deprecated-headers): setenv and unsetenv

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/shared_state.hpp"

namespace circle::server {
namespace {

constexpr std::uint64_t kKiB = 1024;

// `ok` is needed beside `bound`, because the empty text is accepted and gives none, just as a
// refused text has none to give.
struct MemoryCase {
  std::string text;
  std::optional<std::uint64_t> bound;  // none: no bound
  bool ok = true;
};

TEST(ParseMemoryBound, BytesWithAnOptionalSuffix) {
  // The large numbers sit on both sides of the 64-bit limit: 17179869183 is 2^34 - 1 and still
  // fits when shifted by 30 bits, while one more does not. Leading zeros are accepted; signs,
  // spaces, fractions and small letters are not.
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
      // Compares optional with optional, so the case of the empty text checks that there is no
      // bound rather than a bound of 0.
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
  // The digits alone fit in 64 bits; only the G suffix takes this number past them, so this
  // reaches the comparison with the shifted maximum.
  EXPECT_EQ(parse_memory_bound("CIRCLE_SERVER_MEMORY", "99999999999G").error().description(),
            "CIRCLE_SERVER_MEMORY=\"99999999999G\": more bytes than 64 bits can count");
}

TEST(ParseRegistrationRate, AWholeNumberOrTheDefault) {
  struct RateCase {
    std::string text;
    std::optional<std::uint32_t> rate;  // none: malformed
  };
  // 1000000001 would fit the 32-bit result and fails only by the limit, while twenty nines do not
  // even fit the 64-bit read. 0 is a valid rate here, unlike in the memory bound.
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

TEST(ParseDuration, AWholeNumberWithAUnitOr0) {
  using std::chrono::hours;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // 365d and 8760h are the same longest duration in two units, and 366d is the first whole day
  // beyond it. "10" fails for its missing unit, "1h30m" because what is left before the last
  // letter is not a number.
  const struct {
    std::string text;
    std::optional<milliseconds> duration;  // none: malformed
  } cases[] = {
      {"", hours(1)},
      {"90s", seconds(90)},
      {"30m", std::chrono::minutes(30)},
      {"1h", hours(1)},
      {"2d", hours(48)},
      {"0", milliseconds(0)},
      {"0s", milliseconds(0)},
      {"365d", hours(24 * 365)},
      {"8760h", hours(24 * 365)},
      {"366d", std::nullopt},
      {"99999999999999999999s", std::nullopt},
      {"10", std::nullopt},
      {"1x", std::nullopt},
      {"-1h", std::nullopt},
      {"+1h", std::nullopt},
      {"h", std::nullopt},
      {"1.5h", std::nullopt},
      {"1 h", std::nullopt},
      {"1H", std::nullopt},
      {"1h30m", std::nullopt},
  };
  for (const auto& c : cases) {
    // The default passed here is one hour, which is what the empty text in the first case must
    // give.
    const auto parsed = parse_duration("CIRCLE_SERVER_CLIENT_IDLE", c.text, hours(1));
    ASSERT_EQ(parsed.ok(), c.duration.has_value()) << '"' << c.text << '"';
    if (c.duration) {
      EXPECT_EQ(*parsed, *c.duration) << '"' << c.text << '"';
      // Writing a duration and reading it back must give the same length, though not the same
      // text: 8760h is written as "365d". The variable name is of no account, as it shows only in
      // a failure.
      EXPECT_EQ(parse_duration("X", duration_text(*parsed), hours(1)).value(), *parsed);
    } else {
      EXPECT_EQ(parsed.error().kind(), ErrorKind::setting);
      EXPECT_TRUE(parsed.error().description().starts_with("CIRCLE_SERVER_CLIENT_IDLE=\"" + c.text +
                                                           "\": "))
          << parsed.error().description();
    }
  }
  // The exact texts are checked here because the round trip above would also accept a smaller
  // unit, such as "48h" for two days.
  EXPECT_EQ(duration_text(seconds(90)), "90s");
  EXPECT_EQ(duration_text(hours(48)), "2d");
}

// Each case runs in a process of its own, so the variables it sets go nowhere else.
// A folder of its own, removed afterwards, with files written by the test.
class Tree {
 public:
  Tree() {
    // mkdtemp replaces the six X in place, so the pattern must be a string that can be written to,
    // and root_ is taken from it only after the call.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "settings_test.XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  // A copy would have the same root_, and whichever object went first would remove the folder
  // under the other.
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  ~Tree() { std::filesystem::remove_all(root_); }

  [[nodiscard]] std::string path(const std::string& inside) const {
    return (root_ / inside).string();
  }
  // The parent folders are made first, since ofstream creates only the file. The stream is a
  // temporary, closed at the end of the statement, so the text can be read as soon as write()
  // returns.
  void write(const std::string& inside, const std::string& text) const {
    std::filesystem::create_directories(std::filesystem::path(path(inside)).parent_path());
    std::ofstream(path(inside)) << text;
  }

 private:
  std::filesystem::path root_;
};

struct CgroupCase {
  const char* name;
  // Null means that the file is not written at all, which differs from an empty one.
  const char* own_cgroups;  // the process's /proc/self/cgroup
  // Pairs of a path inside the Tree and the file's text; the paths begin with "unified" or
  // "memory", the two folders passed as cgroup roots below.
  std::vector<std::pair<std::string, std::string>> files;
  std::optional<std::uint64_t> usable;
};

// The lowest limit on the process's cgroup or one above it, in either version, and never
// more than the machine's memory.
TEST(MemoryTheProcessMayUse, TheLowestCgroupLimitOrTheMachinesMemory) {
  // A fixed 8 GiB stands in for the machine's memory, so the expected numbers do not depend on the
  // host that runs the test.
  constexpr std::uint64_t kMachine = 8ULL << 30U;
  constexpr std::uint64_t kGiB = 1ULL << 30U;
  // The limits cover the whole climb from a cgroup to its root. In the v1 case 268435456 is a
  // quarter of a GiB and lies below the huge number at the root, and the "0::/" line adds nothing
  // because no unified file exists. "max" and "lots" are not numbers, so both leave the machine's
  // memory in force.
  const std::vector<CgroupCase> cases = {
      {"no cgroup file", nullptr, {}, kMachine},
      {"v2 without a limit",
       "0::/system.slice/circle-server.service\n",
       {{"unified/system.slice/circle-server.service/memory.max", "max\n"}},
       kMachine},
      {"v2, the service's own",
       "0::/system.slice/circle-server.service\n",
       {{"unified/system.slice/circle-server.service/memory.max", "1073741824\n"},
        {"unified/system.slice/memory.max", "max\n"}},
       kGiB},
      {"v2, a lower one above it",
       "0::/system.slice/circle-server.service\n",
       {{"unified/system.slice/circle-server.service/memory.max", "1073741824\n"},
        {"unified/system.slice/memory.max", "536870912\n"}},
       kGiB / 2},
      {"v2, above the machine",
       "0::/a\n",
       {{"unified/a/memory.max", "99999999999999\n"}},
       kMachine},
      {"v1, among other controllers",
       "5:devices:/\n4:cpu,memory:/process/42\n1:name=systemd:/\n0::/\n",
       {{"memory/process/42/memory.limit_in_bytes", "268435456\n"},
        {"memory/memory.limit_in_bytes", "9223372036854771712\n"}},
       kGiB / 4},
      {"v1 without a limit",
       "4:memory:/\n",
       {{"memory/memory.limit_in_bytes", "9223372036854771712\n"}},
       kMachine},
      {"unreadable limits", "0::/a\n", {{"unified/a/memory.max", "lots\n"}}, kMachine},
      {"a path not from the root", "0::a\n", {{"unified/a/memory.max", "1073741824\n"}}, kGiB},
  };
  for (const CgroupCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so that no limit file of an earlier case can be found by a later
    // one.
    const Tree tree;
    if (c.own_cgroups != nullptr) {
      tree.write("self-cgroup", c.own_cgroups);
    }
    for (const auto& [inside, text] : c.files) {
      tree.write(inside, text);
    }
    // The members are set by position: the list of cgroups, the v2 root, the v1 root, then the
    // machine's memory. The first three are all strings, so a swap would still compile.
    const MemorySources sources{tree.path("self-cgroup"), tree.path("unified"), tree.path("memory"),
                                kMachine};
    EXPECT_EQ(memory_the_process_may_use(sources), c.usable);
    // The least of 1000 bytes is far below half of the smallest expected amount, 128 MiB, so it
    // never decides the result here.
    EXPECT_EQ(default_memory_bound(1000, sources), *c.usable / 2);
  }
  // Half, but never below what one client needs; and the machine's memory is the system's.
  const MemorySources tiny{"/nonexistent", "/nonexistent", "/nonexistent", 4096};
  // Half of 4096 is 2048, so here `least` decides.
  EXPECT_EQ(default_memory_bound(100'000, tiny), 100'000U);
  // Without a given machine size the function asks the system. The amount differs between hosts,
  // so only its being there and above 0 can be checked.
  const auto machine =
      memory_the_process_may_use({"/nonexistent", "/nonexistent", "/nonexistent", std::nullopt});
  ASSERT_TRUE(machine);
  EXPECT_GT(*machine, 0U);
}

TEST(SettingsFromEnvironment, ReadsEveryVariable) {
  // One variable is unset and the other set to the empty text, as both must lead to the default.
  // The remaining ones are not touched here, so the defaults expected below need them unset or
  // empty when the test starts.
  ASSERT_EQ(::unsetenv("CIRCLE_SERVER_MEMORY"), 0);
  ASSERT_EQ(::setenv("CIRCLE_SERVER_REGISTRATIONS", "", 1), 0);
  auto limits = settings_from_environment();
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->limits.memory,
            default_memory_bound(SharedState::least_memory_bound(kDefaultRegistrationsPerSecond)));
  // Comparing with default_memory_bound() would also pass if both were none, so the presence of a
  // bound is checked separately.
  EXPECT_TRUE(limits->limits.memory) << "a bound by default";
  EXPECT_EQ(limits->limits.registrations_per_second, kDefaultRegistrationsPerSecond);
  EXPECT_EQ(limits->workers, default_workers());
  EXPECT_EQ(limits->state_path, "");
  EXPECT_EQ(limits->metrics, std::nullopt);
  EXPECT_EQ(limits->limits.client_idle, kDefaultClientIdle);
  EXPECT_EQ(limits->limits.client_min_idle, kDefaultClientMinIdle);
  EXPECT_FALSE(limits->workers_given);
  EXPECT_EQ(limits->xdp_device, "");

  // 3M must not be less than least_memory_bound(0), or the reading below would fail instead of
  // giving the bound back.
  ASSERT_EQ(::setenv("CIRCLE_SERVER_MEMORY", "3M", 1), 0);
  ASSERT_EQ(::setenv("CIRCLE_SERVER_REGISTRATIONS", "0", 1), 0);
  ASSERT_EQ(::setenv("CIRCLE_SERVER_WORKERS", "3", 1), 0);
  ASSERT_EQ(::setenv("CIRCLE_SERVER_STATE", "/var/lib/x.db", 1), 0);
  ASSERT_EQ(::setenv("CIRCLE_SERVER_METRICS", "127.0.0.1:9464", 1), 0);
  ASSERT_EQ(::setenv("CIRCLE_SERVER_CLIENT_IDLE", "2d", 1), 0);
  ASSERT_EQ(::setenv("CIRCLE_SERVER_CLIENT_MIN_IDLE", "0", 1), 0);
  ASSERT_EQ(::setenv("CIRCLE_SERVER_XDP", "veth0", 1), 0);
  // The values are read into `limits` here; changing a variable afterwards does not alter them, so
  // the checks below may be mixed with new setenv calls.
  limits = settings_from_environment();
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->limits.memory, 3 * kKiB * kKiB);
  EXPECT_EQ(limits->limits.registrations_per_second, 0U);
  EXPECT_EQ(limits->workers, 3U);
  EXPECT_TRUE(limits->workers_given);
  EXPECT_EQ(limits->xdp_device, "veth0");
  ASSERT_EQ(::setenv("CIRCLE_SERVER_XDP", "", 1), 0);
  EXPECT_EQ(limits->state_path, "/var/lib/x.db");
  ASSERT_TRUE(limits->metrics);
  EXPECT_EQ(limits->metrics->to_string(), "127.0.0.1:9464");
  EXPECT_EQ(limits->limits.client_idle, std::chrono::hours(48));
  EXPECT_EQ(limits->limits.client_min_idle, std::chrono::milliseconds(0));
  ASSERT_EQ(::setenv("CIRCLE_SERVER_METRICS", "", 1), 0);
  // A bare 60 lacks its unit and must be refused, with the failure naming this variable and not
  // the other idle time.
  ASSERT_EQ(::setenv("CIRCLE_SERVER_CLIENT_MIN_IDLE", "60", 1), 0);
  EXPECT_TRUE(settings_from_environment().error().description().starts_with(
      "CIRCLE_SERVER_CLIENT_MIN_IDLE="));
  // Emptied again before the next step: the idle times are read before the workers, so a malformed
  // one would hide the failure expected next.
  ASSERT_EQ(::setenv("CIRCLE_SERVER_CLIENT_MIN_IDLE", "", 1), 0);

  ASSERT_EQ(::setenv("CIRCLE_SERVER_WORKERS", "0", 1), 0);
  EXPECT_TRUE(
      settings_from_environment().error().description().starts_with("CIRCLE_SERVER_WORKERS="));
  ASSERT_EQ(::setenv("CIRCLE_SERVER_WORKERS", "", 1), 0);

  ASSERT_EQ(::setenv("CIRCLE_SERVER_REGISTRATIONS", "many", 1), 0);
  limits = settings_from_environment();
  ASSERT_FALSE(limits);
  EXPECT_TRUE(limits.error().description().starts_with("CIRCLE_SERVER_REGISTRATIONS="));
  // The registrations are still "many", so two variables are malformed now; the failure must name
  // the memory, which is read first.
  ASSERT_EQ(::setenv("CIRCLE_SERVER_MEMORY", "3MB", 1), 0);
  EXPECT_TRUE(
      settings_from_environment().error().description().starts_with("CIRCLE_SERVER_MEMORY="));
}

// A bound that parses but cannot hold one client, such as "192" meant as "192M", is refused
// with the least that works, which depends on the registration table.
TEST(SettingsFromEnvironment, RefusesAMemoryBoundTooSmallForOneClient) {
  // 0 is no limit and 100 is the default rate; the expected least is computed anew for each. Both
  // variables are set in every round, so whatever an earlier test left in them does not matter.
  for (const std::uint32_t rate : {0U, 100U}) {
    SCOPED_TRACE(rate);
    ASSERT_EQ(::setenv("CIRCLE_SERVER_REGISTRATIONS", std::to_string(rate).c_str(), 1), 0);
    const std::uint64_t least = SharedState::least_memory_bound(rate);
    // One byte too few, written as plain bytes because a K suffix could not express it exactly.
    ASSERT_EQ(::setenv("CIRCLE_SERVER_MEMORY", std::to_string(least - 1).c_str(), 1), 0);
    const auto refused = settings_from_environment();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::setting);
    EXPECT_EQ(refused.error().description(),
              "CIRCLE_SERVER_MEMORY=\"" + std::to_string(least - 1) +
                  "\": too small for the server's tables and one client, which need at least " +
                  std::to_string(least) + " bytes (" + std::to_string((least + 1023) / 1024) +
                  "K)");
    // The least itself must be accepted, which fixes the test in settings_from_environment() as
    // "below", not "at or below".
    ASSERT_EQ(::setenv("CIRCLE_SERVER_MEMORY", std::to_string(least).c_str(), 1), 0);
    const auto taken = settings_from_environment();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->limits.memory, least);
  }
}

TEST(ParseSocketBuffer, BytesUpToAGigabyteOrTheDefault) {
  EXPECT_EQ(*parse_socket_buffer("CIRCLE_SERVER_SOCKET_BUFFER", ""), kSocketBufferBytes);
  EXPECT_EQ(*parse_socket_buffer("CIRCLE_SERVER_SOCKET_BUFFER", "256K"), 256 * kKiB);
  EXPECT_EQ(*parse_socket_buffer("CIRCLE_SERVER_SOCKET_BUFFER", "1G"), kKiB * kKiB * kKiB);
  // "2G" is a valid memory bound and fails only by the socket limit of 1G; the other texts are
  // already refused by parse_memory_bound(), whose failure is passed on.
  for (const char* text : {"0", "2G", "4MB", "-1"}) {
    const auto parsed = parse_socket_buffer("CIRCLE_SERVER_SOCKET_BUFFER", text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().kind(), ErrorKind::setting);
  }
}

TEST(ParseMetricsAddress, AnAddressInNumbersOrAHostNameWithAPortOrNone) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"127.0.0.1:9464", "127.0.0.1:9464"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"[::1]:9464", "[::1]:9464"},
      {"[::]:9464", "[::]:9464"},
      {"localhost:9464", "127.0.0.1:9464"},
      {"127.0.0.1", {}},
      {"localhost", {}},
      {"[::1]9464", {}},
      {"no-such-host.invalid:9464", {}},
      {"127.0.0.1:99999", {}},
  };
  EXPECT_EQ(*parse_metrics_address("CIRCLE_SERVER_METRICS", ""), std::nullopt);
  for (const auto& [text, address] : cases) {
    const auto parsed = parse_metrics_address("CIRCLE_SERVER_METRICS", text);
    ASSERT_EQ(parsed.ok(), address.has_value()) << text;
    if (address) {
      // The star opens the Result and the arrow the optional address inside it.
      EXPECT_EQ((*parsed)->to_string(), *address);
    } else {
      EXPECT_EQ(parsed.error().kind(), ErrorKind::setting);
      // Only the start of the message is compared, because the reason after it comes from the net
      // functions and may vary with the system.
      EXPECT_TRUE(parsed.error().description().starts_with("CIRCLE_SERVER_METRICS=\"" + text))
          << parsed.error().description();
    }
  }
}

TEST(ParseXdpDevice, ADeviceNameOrNone) {
  // 15 bytes is the longest name accepted and 16 the first refused. The dot in "veth-a.12" is fine
  // within a name, while "." and ".." alone are not.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"eth0", true},
      {"veth-a.12", true},
      {"123456789012345", true},
      {"1234567890123456", false},
      {"a/b", false},
      {"a:1", false},
      {"a b", false},
      {".", false},
      {"..", false},
  };
  for (const auto& [text, good] : cases) {
    const auto parsed = parse_xdp_device("CIRCLE_SERVER_XDP", text);
    ASSERT_EQ(parsed.ok(), good) << '"' << text << '"';
    if (good) {
      EXPECT_EQ(*parsed, text);
    } else {
      EXPECT_EQ(parsed.error().kind(), ErrorKind::setting);
      EXPECT_TRUE(parsed.error().description().starts_with("CIRCLE_SERVER_XDP=\"" + text))
          << parsed.error().description();
    }
  }
}

TEST(ParseWorkers, AWholeNumberFromOneOrTheDefault) {
  // 1 and 1024 are the ends of the range, with 0 and 1025 just outside it. "01" shows that a
  // leading zero is accepted, and the last text does not fit in 64 bits.
  const std::vector<std::pair<std::string, std::optional<unsigned>>> cases = {
      {"", 6U},   {"1", 1U},  {"16", 16U},  {"1024", 1024U},
      {"01", 1U}, {"0", {}},  {"1025", {}}, {"-1", {}},
      {" 2", {}}, {"2 ", {}}, {"four", {}}, {"99999999999999999999", {}},
  };
  for (const auto& [text, workers] : cases) {
    // A fixed default of 6 is passed in place of default_workers(), so the result for the empty
    // text does not depend on the CPUs of the host.
    const auto parsed = parse_workers("CIRCLE_SERVER_WORKERS", text, 6);
    ASSERT_EQ(parsed.ok(), workers.has_value()) << '"' << text << '"';
    if (workers) {
      EXPECT_EQ(*parsed, *workers);
    } else {
      EXPECT_EQ(parsed.error().kind(), ErrorKind::setting);
      EXPECT_TRUE(parsed.error().description().starts_with("CIRCLE_SERVER_WORKERS=\"" + text))
          << parsed.error().description();
    }
  }
}

}  // namespace
}  // namespace circle::server
