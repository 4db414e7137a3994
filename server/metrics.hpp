// What the server counts as it serves, for its operators (the metrics endpoint and the
// status line, server/metrics_endpoint.hpp and server/service.hpp): a block of counters per
// receive loop, written by that loop's thread alone and read by others at any time. A count
// is one relaxed atomic store on the request path, with no lock and no read-modify-write;
// readers sum the blocks of all loops when they are asked.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace circle::server {

// What became of one received datagram.
enum class Outcome : std::uint8_t {
  answered_from_cache,  // a request answered with the area cached for it
  computed,             // a request answered with an area computed for it
  duplicate,            // a request whose transmission counter was not above the highest
  undecodable,          // not a request datagram
  unknown_client,       // a request naming a client not registered from its sender
  registered,           // a registration given a client number
  registration_rate,    // a registration refused: its address is over its rate
  memory_bound,         // a registration refused: the state is at its memory bound
  out_of_memory,        // handling it ran out of memory
};
inline constexpr std::size_t kOutcomes = 9;

// The outcome's name as the metrics label it.
[[nodiscard]] std::string_view outcome_name(Outcome outcome) noexcept;

// True for the outcomes that leave a datagram without a reply.
[[nodiscard]] constexpr bool is_drop(Outcome outcome) noexcept {
  return outcome != Outcome::answered_from_cache && outcome != Outcome::computed &&
         outcome != Outcome::registered;
}

// A number that one thread writes and any thread reads.
class Count {
 public:
  // Adds `n`; only the owning thread may call it.
  void add(std::uint64_t n = 1) noexcept {
    value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  // Replaces the value; only the owning thread may call it.
  void set(std::uint64_t value) noexcept { value_.store(value, std::memory_order_relaxed); }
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

// The counts of one receive loop. Its own cache line, so loops on other cores do not slow
// each other down.
struct alignas(64) LoopCounters {
  std::array<Count, kOutcomes> datagrams;  // received, by outcome
  Count replies_sent;                      // registration replies and answers sent
  Count notices_sent;                      // re-registration notices sent
  Count send_failures;                     // replies and notices that could not be sent
  Count commits;                           // state-file transactions of registrations
  Count commit_failures;                   // of those, the ones that failed
  Count commit_nanoseconds;                // their time, summed
  std::array<Count, kCommitSecondsBounds.size()> commit_buckets;  // not cumulative
  // What the loop's state holds, as of its last batch.
  Count clients;         // client numbers given out
  Count cached_answers;  // areas cached (non-zero)
  Count memory_bytes;    // accounted against the memory bound

  // Counts one datagram's outcome.
  void count(Outcome outcome) noexcept { datagrams[static_cast<std::size_t>(outcome)].add(); }
  // Counts one commit that took `took`; `ok` false when it failed.
  void count_commit(std::chrono::nanoseconds took, bool ok) noexcept;
};

// The figures of all loops together, as the status line tells them.
struct Totals {
  std::uint64_t clients = 0;
  std::uint64_t answers = 0;  // requests answered, from the cache or computed
  std::uint64_t dropped = 0;  // datagrams left without a reply (is_drop()) or whose reply failed
};

// The totals of `loops`, read now.
[[nodiscard]] Totals sum(std::span<const LoopCounters* const> loops) noexcept;

}  // namespace circle::server
