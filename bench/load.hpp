// The load generator's bookkeeping, apart from sockets and threads: the requests one
// simulated client keeps in flight, how an answer is matched to one of them, when a request
// is re-sent, and the figures of a run (answers per second, latency percentiles, losses) with
// their two report forms. loadgen.cpp wires these to one connected socket per client thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/request.hpp"

namespace circle::bench {

using Clock = std::chrono::steady_clock;

// What a simulated client asks for.
enum class Mode : std::uint8_t {
  hit,           // each window slot repeats its own request number: answered from the cache
  miss,          // request numbers 0, 1, 2, ...: each is computed and added to the cache
  registration,  // every datagram is "conn": each adds a registered client
};

// "hit", "miss" or "conn".
[[nodiscard]] std::optional<Mode> parse_mode(std::string_view text) noexcept;
[[nodiscard]] std::string_view mode_name(Mode mode) noexcept;

// Who answers: the server hands out client numbers and echoes request numbers; anything
// else (the floor server's fixed answer) is matched to the oldest request in flight.
enum class Peer : std::uint8_t { server, floor };

// The identity a client takes from its registration reply: a reply of 1 to 19 decimal
// digits is a client number from the server, kept as its exact text; any other reply comes
// from a peer that does not number clients, and the client uses "0".
struct Identity {
  Peer peer = Peer::floor;
  std::string client;
};
[[nodiscard]] Identity identify(std::string_view registration_reply);

// The requests one client keeps in flight over one socket. Every datagram it makes, first
// sends and re-sends alike, carries the next transmission counter, from 0, so the server's
// duplicate filter accepts each one that arrives in order.
class Window {
 public:
  Window(Mode mode, std::size_t width, Identity identity);

  // The datagrams to send now, appended to `out`: a new request for every free slot and a
  // re-send of every request last sent at or before `stale_before`. Each view stays valid
  // until the next call to due(). Counts the re-sends as losses.
  void due(Clock::time_point now, Clock::time_point stale_before,
           std::vector<std::string_view>& out);

  // Takes an answer datagram; frees the slot of the request it answers and returns the time
  // since that request was first sent. An answer that matches no request in flight (late,
  // from an earlier re-send, or not an answer) returns nothing and is counted as stale.
  std::optional<Clock::duration> complete(std::string_view answer, Clock::time_point now);

  [[nodiscard]] std::size_t in_flight() const noexcept;
  [[nodiscard]] std::uint64_t losses() const noexcept { return losses_; }
  [[nodiscard]] std::uint64_t stale() const noexcept { return stale_; }

 private:
  struct Slot {
    bool busy = false;
    std::int64_t request_number = 0;
    Clock::time_point first_sent{};
    Clock::time_point last_sent{};
    std::uint64_t order = 0;  // when the request was started, for matching by age
  };

  // Encodes the request of `slot` with the next transmission counter into its buffer.
  std::string_view encode(std::size_t slot);
  // The busy slot the answer belongs to, or width() when none.
  [[nodiscard]] std::size_t match(std::string_view answer) const noexcept;

  Mode mode_;
  Identity identity_;
  std::vector<Slot> slots_;
  std::vector<std::array<char, protocol::encoded_request_bound(19)>> buffers_;
  protocol::Request data_;
  std::int64_t next_request_number_ = 0;
  std::uint64_t next_order_ = 0;
  std::uint64_t losses_ = 0;
  std::uint64_t stale_ = 0;
};

// The figures of one run.
struct Figures {
  Peer peer = Peer::server;
  Mode mode = Mode::hit;
  std::size_t clients = 0;
  std::size_t window = 0;
  std::uint64_t answers = 0;
  double seconds = 0;
  std::uint64_t losses = 0;
  std::uint64_t stale = 0;
  double p50_us = 0;
  double p99_us = 0;
  std::uint64_t failures = 0;  // socket calls that failed

  [[nodiscard]] double rate() const noexcept {
    return seconds > 0 ? static_cast<double>(answers) / seconds : 0;
  }
};

// The nearest-rank percentile `p` (0 < p <= 100) of `samples`, which it reorders; 0 for no
// samples.
[[nodiscard]] Clock::duration percentile(std::vector<Clock::duration>& samples, double p) noexcept;

// A table of two lines (heading, values) for a person.
[[nodiscard]] std::string human_report(const Figures& figures);
// One line of key=value pairs, starting with "result ", for scripts.
[[nodiscard]] std::string machine_report(const Figures& figures);

// Completes `figures` with the answers and the median and 99th percentile latencies of
// `latencies`, one per answer (which it reorders), and returns both reports, the table first:
// what a load generator prints at the end of its run.
[[nodiscard]] std::string final_reports(Figures& figures, std::vector<Clock::duration>& latencies);

}  // namespace circle::bench
