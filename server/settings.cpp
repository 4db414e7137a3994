#include "server/settings.hpp"

#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>

#include "server/shared_state.hpp"
#include "text/decimal.hpp"

namespace circle::server {
namespace {

constexpr std::uint32_t kMostRegistrationsPerSecond = 1'000'000'000;
constexpr std::uint64_t kMostSocketBufferBytes = std::uint64_t{1} << 30U;

// The text of an environment variable; empty when it is not set.
std::string_view setting(const char* name) noexcept {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read once, at start
  return value == nullptr ? std::string_view{} : std::string_view(value);
}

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
  if (shift != 0) {
    digits.remove_suffix(1);
  }
  const auto [value, status] = text::read_digits<std::uint64_t>(digits);
  if (status == text::DecimalStatus::not_a_number) {
    return malformed(variable, text, "not a number of bytes with an optional K, M or G suffix");
  }
  if (status == text::DecimalStatus::out_of_range ||
      value > (std::numeric_limits<std::uint64_t>::max() >> shift)) {
    return malformed(variable, text, "more bytes than 64 bits can count");
  }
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
  if (status == text::DecimalStatus::out_of_range || value > kMostRegistrationsPerSecond) {
    return malformed(variable, text, "more than 1000000000 registrations a second");
  }
  return static_cast<std::uint32_t>(value);
}

Result<unsigned> parse_workers(std::string_view variable, std::string_view text,
                               unsigned by_default) {
  if (text.empty()) {
    return by_default;
  }
  const auto [value, status] = text::read_digits<std::uint64_t>(text);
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
  auto address = net::parse_address(text);
  if (!address) {
    return malformed(variable, text, address.error().description());
  }
  if (address->family() != AF_INET) {
    return malformed(variable, text,
                     "not an IPv4 address: the metrics endpoint listens on IPv4 only");
  }
  return std::optional<net::Address>{*address};
}

Result<std::string> parse_xdp_device(std::string_view variable, std::string_view text) {
  // The system's own bound on a device name, without its terminating zero.
  constexpr std::size_t kMostNameBytes = 15;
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

unsigned default_workers() noexcept {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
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
  if (*memory) {
    const std::uint64_t least = SharedState::least_memory_bound(*registrations);
    if (**memory < least) {
      return malformed("CIRCLE_SERVER_MEMORY", setting("CIRCLE_SERVER_MEMORY"),
                       "too small for the server's tables and one client, which need at least " +
                           std::to_string(least) + " bytes (" +
                           std::to_string((least + 1023) / 1024) + "K)");
    }
  }
  settings.limits = Limits{*memory, *registrations};
  auto workers =
      parse_workers("CIRCLE_SERVER_WORKERS", setting("CIRCLE_SERVER_WORKERS"), default_workers());
  if (!workers) {
    return workers.error();
  }
  settings.workers = *workers;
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
