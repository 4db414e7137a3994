// The server's settings, all read from the environment in one place at start-up: the state
// file, the bounds on the state, the number of workers, the size of each worker's socket
// buffers, the address of the metrics endpoint and the device of the XDP path. A malformed setting
// is a mistake to fix before serving, not one to serve without: the reading fails with an
// ErrorKind::setting failure that names the variable.
#pragma once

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
// The most workers the default takes, however many CPUs the process may run on.
inline constexpr unsigned kMostDefaultWorkers = 16;
// The most workers CIRCLE_SERVER_WORKERS may ask for.
inline constexpr unsigned kMostWorkers = 1024;
// The receive and send buffer asked for each worker's socket: room for some ten thousand
// small datagrams, so that a burst from many clients is queued rather than dropped.
inline constexpr std::size_t kSocketBufferBytes = std::size_t{4} << 20U;

// Everything the server reads from its environment.
struct Settings {
  std::string state_path;      // CIRCLE_SERVER_STATE; empty: the state is kept in memory only
  Limits limits;               // CIRCLE_SERVER_MEMORY and CIRCLE_SERVER_REGISTRATIONS
  unsigned workers = 1;        // CIRCLE_SERVER_WORKERS
  bool workers_given = false;  // CIRCLE_SERVER_WORKERS is set, not the default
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
