// What the server counts as it serves, for its operators (the metrics endpoint and the
// status line, server/metrics_endpoint.hpp and server/service.hpp): a block of counters per
// worker and one for the registrar, each written by its own thread alone and read by others
// at any time. A count is one relaxed atomic load and store on the request path, with no lock
// and no read-modify-write; readers sum the blocks when they are asked. What the workers
// share (the clients given out, the memory held) is read from the shared state itself. Beside
// them, the process's own figures as the system tells them (ProcessFigures, from /proc).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "result/result.hpp"
#include "server/outcome.hpp"

namespace circle::server {

struct SharedState;

// What became of one received datagram, as the metrics tell it.
enum class Fate : std::uint8_t {
  answered_from_cache,  // a request answered with the area cached for it
  computed,             // a request answered with an area computed for it
  duplicate,            // a request whose transmission counter was not above the highest
  undecodable,          // not a request datagram
  unknown_client,       // a request naming a client not registered from its sender
  registered,           // a registration given a client number
  registration_rate,    // a registration refused: its address is over its rate
  memory_bound,         // a registration refused: too many clients for the memory bound
  out_of_memory,        // handling it ran out of memory
  not_saved,            // a registration whose state commit failed: no number, no reply
};
inline constexpr std::size_t kFates = 10;

// The fate's name as the metrics label it.
[[nodiscard]] std::string_view fate_name(Fate fate) noexcept;

// The fate of the datagram whose outcome is `outcome`; none for a registration queued for
// the registrar, whose fate the registrar decides.
[[nodiscard]] std::optional<Fate> fate_of(const Outcome& outcome) noexcept;

// True for the fates that leave a datagram without a reply of its own.
[[nodiscard]] constexpr bool is_drop(Fate fate) noexcept {
  return fate != Fate::answered_from_cache && fate != Fate::computed && fate != Fate::registered;
}

// A number that one thread writes and any thread reads.
class Count {
 public:
  // Adds `n`; only the owning thread may call it.
  void add(std::uint64_t n = 1) noexcept {
    value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  [[nodiscard]] std::uint64_t read() const noexcept {
    return value_.load(std::memory_order_relaxed);
  }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// The upper bounds, in seconds, of the buckets of state-commit times: from a commit that
// stayed in the page cache to one that waited for a slow disk.
inline constexpr std::array<double, 10> kCommitSecondsBounds = {
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.1, 1.0};

// The counts of a thread that replies to datagrams: a worker's receive loop, or the
// registrar. Its own cache line, so threads on other cores do not slow each other down.
struct alignas(64) ReplyCounters {
  std::array<Count, kFates> datagrams;  // received, by fate
  Count replies_sent;                   // registration replies and answers sent
  Count notices_sent;                   // notices to senders of refused datagrams sent
  Count send_failures;                  // replies and notices that could not be sent
  Count notice_failures;                // of those, the notices (their datagram is a drop already)

  // Counts one datagram's fate.
  void count(Fate fate) noexcept { datagrams[static_cast<std::size_t>(fate)].add(); }
  // Counts one datagram by its outcome's fate (nothing for a registration queued for the
  // registrar).
  void count(const Outcome& outcome) noexcept;
  // Counts one sent datagram whose result is `sent`: a reply, or a notice when `notice`.
  void count_send(bool ok, bool notice) noexcept;
};

// One worker's counts: its datagrams and sends, and the answers it stored in the cache.
struct WorkerCounters : ReplyCounters {
  Count answers_cached;  // areas stored in the cache (0 is not counted)

  // Counts one datagram by its outcome, and the answer it cached, if any.
  void count_handled(const Outcome& outcome) noexcept;
};

// The registrar's counts: the registrations it decided (given out, too many clients, not
// saved) and their replies, which it sends, and its transactions of registrations.
struct RegistrarCounters : ReplyCounters {
  Count commits;
  Count commit_failures;                                          // of those, the ones that failed
  Count commit_nanoseconds;                                       // their time, summed
  std::array<Count, kCommitSecondsBounds.size()> commit_buckets;  // not cumulative

  // Counts one commit that took `took`; `ok` false when it failed.
  void count_commit(std::chrono::nanoseconds took, bool ok) noexcept;
};

// Every block of counts of a server, and the state they count for; all outlive the readers.
struct ServerCounters {
  std::vector<const WorkerCounters*> workers;    // one per worker, by its index
  const RegistrarCounters* registrar = nullptr;  // none: no state file, no registrar
  const SharedState* state = nullptr;            // none: no clients
};

// The figures of a whole server, as the status line tells them.
struct Totals {
  std::uint64_t clients = 0;  // given out and not forgotten
  std::uint64_t answers = 0;  // requests answered, from the cache or computed
  std::uint64_t dropped = 0;  // datagrams left without a reply (is_drop()) or whose reply failed
};

// The totals of `counters`, read now.
[[nodiscard]] Totals sum(const ServerCounters& counters) noexcept;

// What the system tells of the server's process, as the standard process metrics of every
// Prometheus client library name and mean it.
struct ProcessFigures {
  double cpu_seconds = 0;            // user and system time, process_cpu_seconds_total
  std::uint64_t resident_bytes = 0;  // process_resident_memory_bytes
  std::uint64_t virtual_bytes = 0;   // process_virtual_memory_bytes
  double start_time_seconds = 0;     // since 1970, process_start_time_seconds
  std::uint64_t open_fds = 0;        // process_open_fds
  std::uint64_t max_fds = 0;         // the soft limit on descriptors, process_max_fds
};

// The units that /proc/self/stat counts in, and the boot time that it counts from.
struct ProcClock {
  double boot_seconds = 0;  // when the system booted, seconds since 1970
  std::uint64_t ticks_per_second = 100;
  std::uint64_t page_bytes = 4096;
};

// The CPU time, memory and start time from the text of /proc/self/stat, whose command name
// (in parentheses) may hold blanks and parentheses itself; an ErrorKind::protocol failure when
// the text has fewer fields or one that is not a number.
[[nodiscard]] Result<ProcessFigures> parse_process_stat(std::string_view stat,
                                                        const ProcClock& clock);

// How many descriptors the process holds now, from the listing of /proc/self/fd (not counting
// the listing's own).
[[nodiscard]] Result<std::uint64_t> count_open_fds();

// The process's figures, read from /proc now; the failure of the first file that cannot be
// read.
[[nodiscard]] Result<ProcessFigures> read_process_figures();

}  // namespace circle::server
