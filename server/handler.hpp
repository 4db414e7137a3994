// One worker's handling of one datagram, apart from any socket: a "conn" registers its
// sender, a request is decoded and handed to the client table (server/clients.hpp) for the
// sender check, the duplicate filter on the transmission counter and the answer cache, within
// the operator's bounds (server/admission.hpp), and its answer text is written — or, for a
// client unknown from its sender, the re-registration notice. The receive loop
// (server/loop.hpp) hands every datagram to Handler::handle(), which returns its outcome
// (server/outcome.hpp), then sends the replies to their senders and logs every outcome. The
// handler itself writes no log entry.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/net.hpp"
#include "protocol/datagram.hpp"
#include "protocol/request.hpp"
#include "result/result.hpp"
#include "server/admission.hpp"
#include "server/clients.hpp"
#include "server/memory.hpp"
#include "server/outcome.hpp"

namespace circle::server {

// The members of a request datagram: its seven numbers, and its Client text as it came.
struct Request {
  std::int64_t request_number = 0;        // the request's index within its client run
  std::int64_t transmission_counter = 0;  // grows with every copy that the client sends
  Point centre;
  Point on_circle;                 // a point that the circle passes through
  std::int64_t client_number = 0;  // the Client text read as a decimal number (not a number: 0)
  std::string client_text;         // the Client text as the request carried it

  friend bool operator==(const Request&, const Request&) = default;
};

// Decodes a request datagram with `decoder` and reads its Client text as a number: an
// optional sign and decimal digits; any other text is 0, a number beyond the 64-bit range
// the nearer limit. Fails with the decoder's failure when the payload does not decode.
[[nodiscard]] Result<Request> decode_request(protocol::RequestDecoder& decoder,
                                             std::string_view payload);

// The outcome of a datagram that arrived cut, `length` bytes long as sent: no request is
// longer than the receive limit, so it is refused as "decode message" whatever its first bytes
// say, and changes nothing.
[[nodiscard]] Outcome cut_datagram(std::size_t length) noexcept;

// One worker's handling of datagrams, on the client table of the process (server/clients.hpp),
// which every worker shares: the decoder and the reply buffer are the worker's own. Not
// thread-safe itself: one handler per worker.
//
// Registrations are kept in memory only, or also in a state file (Clients::keep_in()). With a
// state file a registration is queued for the registrar (server/registrar.hpp), which gives
// its number out and replies once it is committed there; handle() then returns neither a
// reply nor a refusal.
class Handler {
 public:
  // A handler with a client table of its own, as one worker or a test has it: the state
  // stays within `limits`; `clock` gives the time for the registration rate (none: the steady
  // clock).
  explicit Handler(const Limits& limits = {}, Admission::Clock::time_point (*clock)() = nullptr);
  // One worker's handler on `clients`, which must outlive it.
  explicit Handler(Clients& clients);
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;
  ~Handler() = default;

  // Handles one received datagram from `sender`: "conn" registers the sender, unless its
  // address is over its registration rate or the state is at its memory bound; anything
  // else is a request, answered only when it decodes, names a client registered from
  // `sender` and carries a transmission counter above the highest accepted from that
  // client, and its area is cached unless that needs memory beyond the bound. A request
  // that decodes but names no client registered from `sender` is refused as "unknown client"
  // and gets a re-registration notice as its reply, no longer than the request, unless
  // `sender` is over its notice rate (Admission::may_notify()). A datagram that is not
  // answered changes nothing, and its outcome carries the refusal; one whose handling runs
  // out of memory is refused as "out of memory". Does not allocate once warmed up, except for
  // a decoder's failure and to grow the state.
  [[nodiscard]] Outcome handle(std::string_view payload, const net::Address& sender) noexcept;

  // The number of registrations given out so far; client numbers 0 to registered() - 1 are
  // given out.
  [[nodiscard]] std::int64_t registered() const noexcept { return clients_->registered(); }
  // The highest transmission counter accepted from client `client_number`: -1 before its
  // first accepted request, none when the number was never given out.
  [[nodiscard]] std::optional<std::int64_t> highest_counter(std::int64_t client_number) const {
    return clients_->highest_counter(client_number);
  }
  // The area cached for request `request_number` of client `client_number`; 0 when there is
  // none.
  [[nodiscard]] double cached(std::int64_t client_number, std::int64_t request_number) const {
    return clients_->cached(client_number, request_number);
  }
  // The memory the state holds, as counted against the bound.
  [[nodiscard]] const MemoryAccount& memory() const noexcept { return clients_->memory(); }

 private:
  // The re-registration notice for a request of `request_bytes` bytes that named
  // `client_text`, or nothing when `sender` is over its notice rate. Throws std::bad_alloc
  // when the notice buckets cannot be made.
  [[nodiscard]] Reply notify_unknown(std::string_view client_text, std::size_t request_bytes,
                                     const net::Address& sender);

  std::unique_ptr<Clients> own_;  // none: the table is another's
  Clients* clients_;
  protocol::RequestDecoder decoder_;
  std::array<char, protocol::kReceiveLimit> reply_{};  // the longest reply: a notice
};

}  // namespace circle::server
