// The server's settings, all read from the environment in one place at start-up: the state
// file, the bounds on the state, when idle clients are forgotten, the number of workers, the
// size of each worker's socket buffers, the address of the metrics endpoint and the device of
// the XDP path. A malformed setting is a mistake to fix before serving, not one to serve
// without: the reading fails with an ErrorKind::setting failure that names the variable.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/net.hpp"
#include "result/result.hpp"
#include "server/admission.hpp"

namespace circle::server {

// The registrations a second from one source address when CIRCLE_SERVER_REGISTRATIONS is
// unset or empty.
inline constexpr std::uint32_t kDefaultRegistrationsPerSecond = 100;
// How long a client may be idle before it is forgotten when CIRCLE_SERVER_CLIENT_IDLE is
// unset or empty: far beyond the pause of a person at the terminal between two circles, and
// short enough that a public server's state is its clients of the last hour.
inline constexpr std::chrono::hours kDefaultClientIdle{1};
// How long a client must be idle before it may make room at the memory bound when
// CIRCLE_SERVER_CLIENT_MIN_IDLE is unset or empty: twelve re-send periods of a client that
// waits for an answer, so that a client in the middle of a pass is never taken.
inline constexpr std::chrono::seconds kDefaultClientMinIdle{60};
// The longest duration either of them takes.
inline constexpr std::chrono::hours kMostClientIdle{24 * 365};
// The most workers the default takes, however many CPUs the process may run on.
inline constexpr unsigned kMostDefaultWorkers = 16;
// The most workers CIRCLE_SERVER_WORKERS may ask for.
inline constexpr unsigned kMostWorkers = 1024;
// The receive and send buffer asked for each worker's socket: room for some ten thousand
// small datagrams, so that a burst from many clients is queued rather than dropped.
inline constexpr std::size_t kSocketBufferBytes = std::size_t{4} << 20U;

// Everything the server reads from its environment.
struct Settings {
  std::string state_path;  // CIRCLE_SERVER_STATE; empty: the state is kept in memory only
  // CIRCLE_SERVER_MEMORY, CIRCLE_SERVER_REGISTRATIONS, CIRCLE_SERVER_CLIENT_IDLE and
  // CIRCLE_SERVER_CLIENT_MIN_IDLE
  Limits limits{std::nullopt, 0, kDefaultClientIdle, kDefaultClientMinIdle};
  unsigned workers = 1;                            // CIRCLE_SERVER_WORKERS
  bool workers_given = false;                      // CIRCLE_SERVER_WORKERS is set, not the default
  std::size_t socket_buffer = kSocketBufferBytes;  // CIRCLE_SERVER_SOCKET_BUFFER
  std::optional<net::Address> metrics;             // CIRCLE_SERVER_METRICS; none: no endpoint
  std::string xdp_device;  // CIRCLE_SERVER_XDP; empty: the sockets alone, no XDP path
};

// Reads a memory bound: decimal digits with an optional suffix K, M or G (times 1024, 1024²,
// 1024³); the empty text is no bound. Fails with an ErrorKind::setting failure that names
// `variable` for any other text, 0, or a number beyond 64 bits.
[[nodiscard]] Result<std::optional<std::uint64_t>> parse_memory_bound(std::string_view variable,
                                                                      std::string_view text);
// Reads a registration rate: decimal digits, 0 for no limit, at most 1 000 000 000; the empty
// text is kDefaultRegistrationsPerSecond. Fails like parse_memory_bound() for any other text.
[[nodiscard]] Result<std::uint32_t> parse_registration_rate(std::string_view variable,
                                                            std::string_view text);
// Reads a duration: decimal digits followed by a unit, "s", "m", "h" or "d" (90s, 30m, 1h,
// 2d), at most kMostClientIdle, or "0" for none; the empty text is `by_default`. Fails like
// parse_memory_bound() for any other text: a number without a unit, a sign, another unit.
[[nodiscard]] Result<std::chrono::milliseconds> parse_duration(
    std::string_view variable, std::string_view text, std::chrono::milliseconds by_default);
// A duration as parse_duration() reads it: in the largest unit that counts it whole, "0" for
// none.
[[nodiscard]] std::string duration_text(std::chrono::milliseconds duration);

// Reads a number of workers: decimal digits, 1 to kMostWorkers; the empty text is
// `by_default`. Fails like parse_memory_bound() for any other text, 0 included.
[[nodiscard]] Result<unsigned> parse_workers(std::string_view variable, std::string_view text,
                                             unsigned by_default);

// Reads a socket buffer size: as parse_memory_bound(), at most 1G; the empty text is
// kSocketBufferBytes.
[[nodiscard]] Result<std::size_t> parse_socket_buffer(std::string_view variable,
                                                      std::string_view text);

// Reads the metrics endpoint's address: none for the empty text; otherwise an address and port
// in numbers (127.0.0.1:9464, [::1]:9464, [::]:9464) or a host name and port (localhost:9464,
// its IPv4 address preferred). Fails like parse_memory_bound() for any other text, or a name
// that does not resolve.
[[nodiscard]] Result<std::optional<net::Address>> parse_metrics_address(std::string_view variable,
                                                                        std::string_view text);

// Reads the device of the XDP path: the empty text for none; otherwise a network device's
// name as the system takes one (1 to 15 bytes, no "/", ":" or white space). Fails like
// parse_memory_bound() for any other text. Whether the device exists is for start-up to find.
[[nodiscard]] Result<std::string> parse_xdp_device(std::string_view variable,
                                                   std::string_view text);

// Where the memory the process may use is read from: the file that lists its cgroups (a
// cgroup v2 line "0::PATH", a cgroup v1 line "N:memory:PATH"), the folders under which their
// PATHs lie, and the machine's memory.
struct MemorySources {
  std::string own_cgroups = "/proc/self/cgroup";
  std::string unified_root = "/sys/fs/cgroup";        // cgroup v2, whose limit is memory.max
  std::string memory_root = "/sys/fs/cgroup/memory";  // cgroup v1: memory.limit_in_bytes
  std::optional<std::uint64_t> machine;               // none: the system's physical memory
};

// The memory the process may use: the lowest limit set on its cgroup or on one above it
// (v2's "max" sets none), and never more than the machine's memory; none when not even that
// can be read.
[[nodiscard]] std::optional<std::uint64_t> memory_the_process_may_use(
    const MemorySources& sources = {});

// The memory bound when CIRCLE_SERVER_MEMORY is unset or empty: half of what the process may
// use, so that the answers a flood makes the server cache cannot take all of it; never below
// `least` (SharedState::least_memory_bound()); none when the memory cannot be read.
[[nodiscard]] std::optional<std::uint64_t> default_memory_bound(std::uint64_t least,
                                                                const MemorySources& sources = {});

// The workers when CIRCLE_SERVER_WORKERS is unset: one per CPU that the process may run on
// (its affinity mask), at most kMostDefaultWorkers; 1 when the mask cannot be read.
[[nodiscard]] unsigned default_workers() noexcept;

// The settings as the environment gives them, read once at start-up (the memory bound by
// default_memory_bound() when CIRCLE_SERVER_MEMORY is unset); the first malformed one's
// failure, or a memory bound below the least that serves one client
// (SharedState::least_memory_bound()), which the failure names.
[[nodiscard]] Result<Settings> settings_from_environment();

}  // namespace circle::server
