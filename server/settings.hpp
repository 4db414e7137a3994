// The server's settings, all read from the environment in one place at start-up: the state
// file, the bounds on the state, when idle clients are forgotten, the number of workers, the
// size of each worker's socket buffers and the address of the metrics endpoint. A malformed setting
// is a mistake to fix before serving, not one to serve without: the reading fails with an
// ErrorKind::setting failure that names the variable.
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
  std::size_t socket_buffer = kSocketBufferBytes;  // CIRCLE_SERVER_SOCKET_BUFFER
  std::optional<net::Address> metrics;             // CIRCLE_SERVER_METRICS; none: no endpoint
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

// Reads the metrics endpoint's address: none for the empty text; an IPv4 address and port in
// numbers (127.0.0.1:9464) otherwise. Fails like parse_memory_bound() for any other text, an
// IPv6 address included (the endpoint's web server listens on IPv4 only).
[[nodiscard]] Result<std::optional<net::Address>> parse_metrics_address(std::string_view variable,
                                                                        std::string_view text);

// The workers when CIRCLE_SERVER_WORKERS is unset: one per CPU that the process may run on
// (its affinity mask), at most kMostDefaultWorkers; 1 when the mask cannot be read.
[[nodiscard]] unsigned default_workers() noexcept;

// The settings as the environment gives them, read once at start-up; the first malformed
// one's failure, or a memory bound below the least that serves one client
// (SharedState::least_memory_bound()), which the failure names.
[[nodiscard]] Result<Settings> settings_from_environment();

}  // namespace circle::server
