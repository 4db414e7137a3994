// One worker's handling of one datagram, apart from any socket: a "conn" registers its
// sender (or queues it for the registrar), a request is decoded (server/request.hpp) and
// handed to the client table (server/client_table.hpp) for the sender check, the duplicate
// filter on the transmission counter and the answer cache, within the operator's bounds
// (server/admission.hpp), and its answer text is written — or, for a client unknown from its
// sender, the re-registration notice. The receive loop (server/loop.hpp) hands every datagram
// to Handler::handle(), which returns its outcome (server/outcome.hpp), then sends the
// replies to their senders and logs every outcome. The handler itself writes no log entry.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "net/net.hpp"
#include "protocol/datagram.hpp"
#include "protocol/request.hpp"
#include "server/outcome.hpp"
#include "server/registration_queue.hpp"
#include "server/shared_state.hpp"

namespace circle::server {

// The outcome of a datagram that arrived cut, `length` bytes long as sent: no request is
// longer than the receive limit, so it is refused as "decode message" whatever its first bytes
// say, and changes nothing.
[[nodiscard]] Outcome cut_datagram(std::size_t length) noexcept;

// One worker's handling of datagrams, on the state of the process (server/shared_state.hpp),
// which every worker shares: the decoder and the reply buffer are the worker's own. Not
// thread-safe itself: one handler per worker, used on that worker's thread.
//
// Registrations are kept in memory only, or also in a state file; then they are queued for
// the registrar (server/registrar.hpp), which gives each number out and replies once it is
// committed there, and handle() returns neither a reply nor a refusal for them.
class Handler {
 public:
  // A worker's handler on `state`, registering senders itself, or queuing them in `queue`
  // when there is one; both must outlive it. It reads the client table as a reader of its
  // own (ClientTable::Reader), on its worker's thread.
  explicit Handler(SharedState& state, RegistrationQueue* queue = nullptr)
      : state_(state), queue_(queue), reader_(state.clients) {}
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

 private:
  // The outcome of a "conn" from `sender`. Throws std::bad_alloc, changing nothing.
  [[nodiscard]] Outcome register_sender(const net::Address& sender);
  // The re-registration notice for a request of `request_bytes` bytes that named
  // `client_text`, or nothing when `sender` is over its notice rate. Throws std::bad_alloc
  // when the notice buckets cannot be made.
  [[nodiscard]] Reply notify_unknown(std::string_view client_text, std::size_t request_bytes,
                                     const net::Address& sender);

  SharedState& state_;
  RegistrationQueue* queue_;  // none: registrations are kept in memory only
  protocol::RequestDecoder decoder_;
  std::array<char, protocol::kReceiveLimit> reply_{};  // the longest reply: a notice
  ClientTable::Reader reader_;
};

}  // namespace circle::server
