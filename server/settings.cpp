/*
 * Turns the CIRCLE_SERVER_* environment variables into one Settings value, or into the first
 * failure met. The parse functions share one contract: empty text picks the default or none, and a
 * text that does not fit goes through malformed(), which puts the variable and its text into the
 * message. settings_from_environment() runs them in a fixed order, because the memory bound can be
 * checked or filled in only once the registration rate is known. The default bound is derived from
 * the cgroup limits and the physical memory, the default number of workers from the CPU affinity
 * mask. No state is kept between calls.
 */
#include "server/settings.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <utility>

#include "server/shared_state.hpp"
#include "text/decimal.hpp"

namespace circle::server {
namespace {

constexpr std::uint32_t kMostRegistrationsPerSecond = 1'000'000'000;
// 2^30 bytes, exactly what parse_memory_bound() makes of "1G", so that "1G" itself still passes
// the test for more than this.
constexpr std::uint64_t kMostSocketBufferBytes = std::uint64_t{1} << 30U;

// The text of an environment variable; empty when it is not set.
std::string_view setting(const char* name) noexcept {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read once, at start
  // The view points into the environment itself, so it holds only until the variable is changed;
  // callers parse or copy it at once. Null is tested first because a string_view cannot be built
  // from it.
  return value == nullptr ? std::string_view{} : std::string_view(value);
}

// The number that the first line of the file at `path` holds; none when the file cannot be
// read or holds anything else (cgroup v2's "max", for no limit).
std::optional<std::uint64_t> number_in_file(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  // A file that did not open and an empty one both end here, as getline fails on either.
  if (!std::getline(file, line)) {
    return std::nullopt;
  }
  // getline has dropped the newline, so "1073741824\n" arrives here as bare digits.
  const text::Decimal<std::uint64_t> read = text::read_digits<std::uint64_t>(line);
  if (!read.ok()) {
    return std::nullopt;
  }
  return read.value;
}

// The lowest of the limits in `file` of the cgroup at `path` (from its `/proc/self/cgroup`
// line) under `root` and of the cgroups above it.
std::optional<std::uint64_t> lowest_limit(const std::string& root, std::string_view path,
                                          const char* file) {
  // Stays none until some file yields a number, which keeps "no limit anywhere" apart from every
  // real limit.
  std::optional<std::uint64_t> lowest;
  // The kernel writes every path from the cgroups' root; one without its "/" is read so too.
  std::string folder = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
  for (;;) {
    // Trailing slashes go, so that "/a/" is read once, as "/a"; a lone "/" is kept because it
    // marks the end of the climb.
    while (folder.size() > 1 && folder.back() == '/') {
      folder.pop_back();
    }
    // The top folder adds nothing to the name: with the root /sys/fs/cgroup, "/" gives
    // /sys/fs/cgroup/memory.max and "/a" gives /sys/fs/cgroup/a/memory.max.
    if (const auto limit = number_in_file(root + (folder == "/" ? "" : folder) + "/" + file)) {
      lowest = std::min(lowest.value_or(*limit), *limit);
    }
    // Tested after the read, so a limit in the top folder counts too.
    if (folder == "/") {
      return lowest;
    }
    const std::size_t parent = folder.rfind('/');
    // Cuts off the last name: "/a/b" has its last slash at 2 and becomes "/a"; "/a" has it at 0
    // and keeps one character, "/". Every round shortens the path, so the loop ends.
    folder.erase(parent == 0 ? 1 : parent);
  }
}

// Builds texts such as CIRCLE_SERVER_MEMORY="64KB": followed by the reason. The views are copied
// into a string of its own, so the failure may outlive them.
Error malformed(std::string_view variable, std::string_view text, std::string_view why) {
  std::string description(variable);
  description.append("=\"").append(text).append("\": ").append(why);
  return {ErrorKind::setting, std::move(description)};
}

}  // namespace

Result<std::optional<std::uint64_t>> parse_memory_bound(std::string_view variable,
                                                        std::string_view text) {
  if (text.empty()) {
    return std::optional<std::uint64_t>{};
  }
  std::string_view digits = text;
  unsigned shift = 0;
  switch (text.back()) {
    case 'K':
      shift = 10;
      break;
    case 'M':
      shift = 20;
      break;
    case 'G':
      shift = 30;
      break;
    default:
      break;
  }
  // A shift other than 0 also means that a suffix was seen. Just one character is removed: "K"
  // leaves no digits and fails below, and "64KB" ends in no known suffix and is read whole, which
  // fails as well.
  if (shift != 0) {
    digits.remove_suffix(1);
  }
  const auto [value, status] = text::read_digits<std::uint64_t>(digits);
  if (status == text::DecimalStatus::not_a_number) {
    return malformed(variable, text, "not a number of bytes with an optional K, M or G suffix");
  }
  // The value is compared before it is shifted, since the shift would silently drop high bits. For
  // G the largest value is 2^34 - 1, so 17179869183G passes and 17179869184G does not.
  if (status == text::DecimalStatus::out_of_range ||
      value > (std::numeric_limits<std::uint64_t>::max() >> shift)) {
    return malformed(variable, text, "more bytes than 64 bits can count");
  }
  // Comes after the suffix is split off, so "0K" is refused like "0".
  if (value == 0) {
    return malformed(variable, text,
                     "a bound of 0 bytes leaves no room for any client; leave it empty for no "
                     "bound");
  }
  return std::optional<std::uint64_t>(value << shift);
}

Result<std::uint32_t> parse_registration_rate(std::string_view variable, std::string_view text) {
  if (text.empty()) {
    return kDefaultRegistrationsPerSecond;
  }
  const auto [value, status] = text::read_digits<std::uint64_t>(text);
  if (status == text::DecimalStatus::not_a_number) {
    return malformed(variable, text,
                     "not a whole number of registrations a second (0 for no limit)");
  }
  // The number is read in 64 bits and bounded before the cast, so 4294967297 is refused instead of
  // wrapping to 1.
  if (status == text::DecimalStatus::out_of_range || value > kMostRegistrationsPerSecond) {
    return malformed(variable, text, "more than 1000000000 registrations a second");
  }
  return static_cast<std::uint32_t>(value);
}

namespace {

// The units of a duration, the largest first.
constexpr std::pair<char, std::chrono::seconds> kUnits[] = {
    {'d', std::chrono::hours(24)},
    {'h', std::chrono::hours(1)},
    {'m', std::chrono::minutes(1)},
    {'s', std::chrono::seconds(1)},
};

}  // namespace

Result<std::chrono::milliseconds> parse_duration(std::string_view variable, std::string_view text,
                                                 std::chrono::milliseconds by_default) {
  if (text.empty()) {
    return by_default;
  }
  // Only a bare 0 may lack a unit; "0s" takes the longer way and gives zero too.
  if (text == "0") {
    return std::chrono::milliseconds::zero();
  }
  const auto unit = std::find_if(std::begin(kUnits), std::end(kUnits),
                                 [&](const auto& known) { return known.first == text.back(); });
  // Without a known unit an empty view is read; its outcome does not matter, because the next test
  // looks at the unit first.
  const auto [value, status] = text::read_digits<std::uint64_t>(
      unit == std::end(kUnits) ? std::string_view{} : text.substr(0, text.size() - 1));
  if (unit == std::end(kUnits) || status == text::DecimalStatus::not_a_number) {
    return malformed(variable, text,
                     "not a duration: a whole number with a unit s, m, h or d (90s, 30m, 1h, 2d), "
                     "or 0 for never");
  }
  // The limit is divided by the unit rather than the value multiplied, so nothing can overflow
  // before the test: at most 365 for d, 8760 for h and 31536000 for s.
  const auto most = std::chrono::duration_cast<std::chrono::seconds>(kMostClientIdle);
  if (status == text::DecimalStatus::out_of_range ||
      value > static_cast<std::uint64_t>(most / unit->second)) {
    return malformed(variable, text, "longer than 365 days");
  }
  if (value == 0) {
    return std::chrono::milliseconds::zero();
  }
  // The bound above keeps both the signed cast and the product in range: 2d is 172800 s, or
  // 172800000 ms.
  return std::chrono::milliseconds(unit->second * static_cast<std::int64_t>(value));
}

std::string duration_text(std::chrono::milliseconds duration) {
  if (duration.count() == 0) {
    return "0";
  }
  for (const auto& [unit, length] : kUnits) {
    // The units run from the largest down, so the first that divides evenly wins: 48 hours become
    // "2d", while 90 seconds are no whole minute and stay "90s".
    if (duration % std::chrono::milliseconds(length) == std::chrono::milliseconds::zero()) {
      return std::to_string(duration / std::chrono::milliseconds(length)) + unit;
    }
  }
  // Reached only by a duration that is not a whole number of seconds, such as 1500 ms.
  return std::to_string(duration.count()) + "ms";
}

Result<unsigned> parse_workers(std::string_view variable, std::string_view text,
                               unsigned by_default) {
  if (text.empty()) {
    return by_default;
  }
  const auto [value, status] = text::read_digits<std::uint64_t>(text);
  // The zero counts only with an ok status, so a number too large for 64 bits goes on to the "more
  // than" message whatever value came with it.
  if (status == text::DecimalStatus::not_a_number ||
      (status == text::DecimalStatus::ok && value == 0)) {
    return malformed(variable, text, "not a whole number of workers, 1 or more");
  }
  if (status == text::DecimalStatus::out_of_range || value > kMostWorkers) {
    return malformed(variable, text, "more than " + std::to_string(kMostWorkers) + " workers");
  }
  return static_cast<unsigned>(value);
}

Result<std::size_t> parse_socket_buffer(std::string_view variable, std::string_view text) {
  auto bytes = parse_memory_bound(variable, text);
  if (!bytes) {
    return bytes.error();
  }
  // The outer level is the Result, the inner one the optional bound; none here means that the text
  // was empty.
  if (!*bytes) {
    return kSocketBufferBytes;
  }
  if (**bytes > kMostSocketBufferBytes) {
    return malformed(variable, text, "more than 1G, which no system gives a socket");
  }
  return static_cast<std::size_t>(**bytes);
}

Result<std::optional<net::Address>> parse_metrics_address(std::string_view variable,
                                                          std::string_view text) {
  if (text.empty()) {
    return std::optional<net::Address>{};
  }
  // Numbers are tried first, so names are looked up only for texts that are not numeric addresses.
  // When both fail, the message carries the reason of the lookup.
  auto address = net::parse_address(text);
  if (!address) {
    // Not numbers: a host name, such as localhost.
    address = net::resolve(text);
  }
  if (!address) {
    return malformed(variable, text, address.error().description());
  }
  return std::optional<net::Address>{*address};
}

Result<std::string> parse_xdp_device(std::string_view variable, std::string_view text) {
  // The system's own bound on a device name, without its terminating zero.
  constexpr std::size_t kMostNameBytes = 15;
  // The empty text passes every one of these tests and comes back as the empty name, which means
  // no device.
  const bool well_formed =
      text.size() <= kMostNameBytes && text != "." && text != ".." &&
      std::none_of(text.begin(), text.end(), [](char c) {
        return c == '/' || c == ':' || c == ' ' || c == '\t' || c == '\n' || c == '\0';
      });
  if (!well_formed) {
    return malformed(variable, text,
                     "not a network device's name (at most 15 bytes, no \"/\", \":\" or white "
                     "space)");
  }
  return std::string(text);
}

std::optional<std::uint64_t> memory_the_process_may_use(const MemorySources& sources) {
  std::optional<std::uint64_t> most = sources.machine;
  if (!most) {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    // sysconf returns -1 on failure, which the unsigned casts would turn into a huge amount;
    // memory then stays unknown.
    if (pages > 0 && page_size > 0) {
      most = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
    }
  }
  std::ifstream cgroups(sources.own_cgroups);
  std::string line;
  while (std::getline(cgroups, line)) {
    // HIERARCHY:CONTROLLERS:PATH, the path itself possibly holding colons.
    const std::size_t first = line.find(':');
    // A missing first colon is passed on as npos, since npos + 1 would wrap to 0 and search from
    // the start again.
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) {
      continue;
    }
    // For "4:cpu,memory:/process/42" the colons are at 1 and 12, which gives "cpu,memory" and the
    // path "/process/42".
    const std::string_view controllers =
        std::string_view(line).substr(first + 1, second - first - 1);
    const std::string_view path = std::string_view(line).substr(second + 1);
    std::optional<std::uint64_t> limit;
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      limit = lowest_limit(sources.unified_root, path, "memory.max");
    } else {
      for (std::string_view rest = controllers; !rest.empty();) {
        // The last name has no comma after it; npos is cut to the length of the rest, and the same
        // cut below leaves the rest empty, which ends the loop.
        const std::size_t comma = std::min(rest.find(','), rest.size());
        if (rest.substr(0, comma) == "memory") {
          limit = lowest_limit(sources.memory_root, path, "memory.limit_in_bytes");
        }
        rest.remove_prefix(std::min(comma + 1, rest.size()));
      }
    }
    // Lines of both cgroup versions may contribute, and the lowest limit wins. The very large
    // number that v1 shows for no limit loses to the machine's memory here.
    if (limit) {
      most = std::min(most.value_or(*limit), *limit);
    }
  }
  return most;
}

std::optional<std::uint64_t> default_memory_bound(std::uint64_t least,
                                                  const MemorySources& sources) {
  const std::optional<std::uint64_t> usable = memory_the_process_may_use(sources);
  if (!usable) {
    return std::nullopt;
  }
  // `least` wins even over the memory there is: 4096 usable bytes and a least of 100000 give
  // 100000.
  return std::max(*usable / 2, least);
}

unsigned default_workers() noexcept {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  // Pid 0 is the calling thread. The call also fails when the kernel's mask has more CPUs than
  // cpu_set_t can hold.
  if (::sched_getaffinity(0, sizeof(cpus), &cpus) != 0) {
    // A mask that cannot be read leaves nothing to size the workers by: one serves all.
    return 1;
  }
  return std::clamp(static_cast<unsigned>(CPU_COUNT(&cpus)), 1U, kMostDefaultWorkers);
}

Result<Settings> settings_from_environment() {
  Settings settings;
  settings.state_path = std::string(setting("CIRCLE_SERVER_STATE"));
  auto memory = parse_memory_bound("CIRCLE_SERVER_MEMORY", setting("CIRCLE_SERVER_MEMORY"));
  if (!memory) {
    return memory.error();
  }
  auto registrations = parse_registration_rate("CIRCLE_SERVER_REGISTRATIONS",
                                               setting("CIRCLE_SERVER_REGISTRATIONS"));
  if (!registrations) {
    return registrations.error();
  }
  // The least bound depends on the registration rate, so the rate must be parsed before the memory
  // bound is judged.
  const std::uint64_t least = SharedState::least_memory_bound(*registrations);
  if (!*memory) {
    *memory = default_memory_bound(least);
  } else {
    if (**memory < least) {
      // The size in K is rounded up, so the suggested value is itself enough: 2049 bytes are shown
      // as 3K.
      return malformed("CIRCLE_SERVER_MEMORY", setting("CIRCLE_SERVER_MEMORY"),
                       "too small for the server's tables and one client, which need at least " +
                           std::to_string(least) + " bytes (" +
                           std::to_string((least + 1023) / 1024) + "K)");
    }
  }
  auto idle = parse_duration("CIRCLE_SERVER_CLIENT_IDLE", setting("CIRCLE_SERVER_CLIENT_IDLE"),
                             kDefaultClientIdle);
  if (!idle) {
    return idle.error();
  }
  auto min_idle = parse_duration("CIRCLE_SERVER_CLIENT_MIN_IDLE",
                                 setting("CIRCLE_SERVER_CLIENT_MIN_IDLE"), kDefaultClientMinIdle);
  if (!min_idle) {
    return min_idle.error();
  }
  settings.limits = Limits{*memory, *registrations, *idle, *min_idle};
  auto workers =
      parse_workers("CIRCLE_SERVER_WORKERS", setting("CIRCLE_SERVER_WORKERS"), default_workers());
  if (!workers) {
    return workers.error();
  }
  settings.workers = *workers;
  // Depends on the text, not on the number: asking for exactly the default still counts as given.
  settings.workers_given = !setting("CIRCLE_SERVER_WORKERS").empty();
  auto buffer =
      parse_socket_buffer("CIRCLE_SERVER_SOCKET_BUFFER", setting("CIRCLE_SERVER_SOCKET_BUFFER"));
  if (!buffer) {
    return buffer.error();
  }
  settings.socket_buffer = *buffer;
  auto metrics = parse_metrics_address("CIRCLE_SERVER_METRICS", setting("CIRCLE_SERVER_METRICS"));
  if (!metrics) {
    return metrics.error();
  }
  settings.metrics = *metrics;
  auto device = parse_xdp_device("CIRCLE_SERVER_XDP", setting("CIRCLE_SERVER_XDP"));
  if (!device) {
    return device.error();
  }
  settings.xdp_device = std::move(*device);
  return settings;
}

}  // namespace circle::server
