// What the handling of one datagram comes to, as a value: the reply to send, if any, and the
// refusal to log, if any. The handler returns it and the receive loop acts on it at one point
// per batch — send, then report() each outcome in arrival order (server/replies.hpp; the
// registrar does the same for the registrations kept in a state file) — so the handling step
// itself neither sends nor logs, and the log order is the datagrams' order whatever the
// batches.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "eventlog/eventlog.hpp"
#include "net/net.hpp"
#include "result/result.hpp"

namespace circle::server {

// What the server sends back for one datagram: a notice tells the sender of a request that
// its client is unknown here, so that it registers again.
struct Reply {
  enum class Kind : std::uint8_t { none, registration, answer, notice };
  Kind kind = Kind::none;
  // The datagram to send; a view into the handler, valid until its next handle().
  std::string_view payload{};
  double area = 0;                 // for an answer: the area it carries
  std::int64_t client_number = 0;  // for a registration: the number it gives out
  bool from_cache = false;         // for an answer: its area was cached before
  bool newly_cached = false;       // for an answer: its area, computed now, is cached from now on

  // True when there is something to send.
  explicit operator bool() const noexcept { return kind != Kind::none; }
};

// Why a datagram is refused, with what its log entry says. A refused datagram changes
// nothing in the state; it may still carry a reply of its own (a notice to its sender).
struct Refusal {
  enum class Kind : std::uint8_t {
    none,
    undecodable,        // Error "decode message" with the decoder's failure and the sender
    unknown_client,     // Error "unknown client": never given out, forgotten, or another sender's
    duplicate,          // Error "duplicate package"
    too_many_clients,   // Error "too many clients" with the memory bound
    registration_rate,  // Error "registration rate exceeded" with the sender
    out_of_memory,      // Error "out of memory" with the sender
    not_saved,          // a registration whose state commit failed: Error "saving client"
  };
  Kind kind = Kind::none;
  // undecodable: what the decoder said. not_saved: why the commit failed, on the first
  // registration of the group alone, since the group is told once.
  std::optional<Error> failure{};
  std::int64_t client_number = 0;  // unknown_client: the number the request names
  bool other_sender = false;       // unknown_client: the number is given out, to another address
  bool forgotten = false;          // unknown_client: the number was given out, its client forgotten
  std::uint64_t limit = 0;         // too_many_clients: the bound in bytes

  explicit operator bool() const noexcept { return kind != Kind::none; }
};

// The outcome of one datagram.
struct Outcome {
  Reply reply{};
  Refusal refusal{};

  // True when there is something to send.
  explicit operator bool() const noexcept { return static_cast<bool>(reply); }
};

// Logs the outcome of one datagram from `sender`, whose reply (if any) was sent with the
// result `sent`: first the refusal's entry, then for a registration "new client", then a
// failed send, or for an answer the successful interaction. Every entry a sender can cause
// is rate-limited and carries no call stack, which would be the loop's own frames every time
// (eventlog::caused_by_sender); all but "duplicate package" and "too many clients" name the
// sender ("client"). Running out of memory while logging is logged as "out of memory".
void report(eventlog::Logger& log, const Outcome& outcome, const Status& sent,
            const net::Address& sender) noexcept;

}  // namespace circle::server
