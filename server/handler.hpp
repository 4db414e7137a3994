// The server's handling of one datagram, apart from any socket: registration of a sender,
// and for a request the sender check, the duplicate filter on the transmission counter and
// the answer cache, within the operator's bounds (server/admission.hpp). The receive loop
// (server/loop.hpp) hands every datagram to Handler::handle(), commits the registrations
// (Handler::commit()), sends the replies that it returned to their senders and tells
// Handler::report() how each send went.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "eventlog/eventlog.hpp"
#include "net/net.hpp"
#include "protocol/datagram.hpp"
#include "protocol/request.hpp"
#include "result/result.hpp"
#include "server/admission.hpp"
#include "server/memory.hpp"
#include "server/metrics.hpp"
#include "store/state_file.hpp"

namespace circle::server {

// A point of the plane as a request gives it.
struct Point {
  std::int64_t x = 0;
  std::int64_t y = 0;

  friend bool operator==(const Point&, const Point&) = default;
};

// The seven numbers of a request datagram.
struct Request {
  std::int64_t request_number = 0;        // the request's index within its client run
  std::int64_t transmission_counter = 0;  // grows with every copy that the client sends
  Point centre;
  Point on_circle;                 // a point that the circle passes through
  std::int64_t client_number = 0;  // the Client text read as a decimal number (not a number: 0)

  friend bool operator==(const Request&, const Request&) = default;
};

// Decodes a request datagram with `decoder` and reads its Client text as a number: an
// optional sign and decimal digits; any other text is 0, a number beyond the 64-bit range
// the nearer limit. Fails with the decoder's failure when the payload does not decode.
[[nodiscard]] Result<Request> decode_request(protocol::RequestDecoder& decoder,
                                             std::string_view payload);

// The area of the circle around `centre` through `on_circle`: the differences of the
// coordinates wrap around in 64 bits, then the squares, their sum and the product with pi
// are each one correctly rounded double operation. Finite, never negative, 0 only for equal
// points.
[[nodiscard]] double circle_area(Point centre, Point on_circle) noexcept;

// What the server sends back for one datagram.
struct Reply {
  enum class Kind : std::uint8_t { none, registration, answer };
  Kind kind = Kind::none;
  // The datagram to send; a view into the handler, valid until its next handle().
  std::string_view payload;
  double area = 0;                         // for an answer: the area it carries
  std::int64_t client_number = 0;          // for a registration: the number it gives out
  Outcome outcome = Outcome::undecodable;  // what became of the datagram

  // True when there is something to send.
  explicit operator bool() const noexcept { return kind != Kind::none; }
};

// The state of one server run and the handling of its datagrams. Not thread-safe.
//
// Registrations are kept in memory only, or also in a state file (keep_in()). With a state
// file a registration's number is given out only once it is committed there: handle() holds
// the registration back, commit() stores all that are held back in one transaction, and only
// then may their replies be sent. Without one, commit() has nothing to do.
//
// The handler writes its log entries only where its state is whole, since an entry may run
// the receive loop's hook, which commits and reports the replies gathered before it.
class Handler {
 public:
  // Entries go to `log`, which must outlive the handler. The state stays within `limits`;
  // `clock` gives the time for the registration rate (none: the steady clock).
  explicit Handler(eventlog::Logger& log, const Limits& limits = {},
                   Admission::Clock::time_point (*clock)() = nullptr);
  // The containers count into the handler's own account, so it stays where it was made.
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Takes over the clients stored in `state` (numbers 0, 1, 2, ... with their addresses) and
  // keeps every later registration there; the next registration gets the number after the
  // highest stored. Call it once, before the first datagram; `state` must outlive the
  // handler. Fails, taking over nothing, when the stored numbers have a gap or an address
  // does not read back.
  [[nodiscard]] Status keep_in(store::StateFile& state);

  // Handles one received datagram from `sender`: "conn" registers the sender, unless its
  // address is over its registration rate or the state is at its memory bound; anything
  // else is a request, answered only when it decodes, names a client registered from
  // `sender` and carries a transmission counter above the highest accepted from that
  // client, and its area is cached unless that needs memory beyond the bound. A datagram
  // that is not answered changes nothing. One whose handling runs out of memory is not
  // answered either, and logged as Error "out of memory" with "client" (rate-limited). Does
  // not allocate once warmed up, except to log an entry and to grow the state.
  [[nodiscard]] Reply handle(std::string_view payload, const net::Address& sender) noexcept;

  // Commits the registrations handled since the last commit to the state file, in one
  // transaction; afterwards their numbers are given out and their replies may be sent. When
  // the commit fails, those registrations are undone, in memory too (their numbers go to the
  // next registrations, their addresses get their registration tokens back): their replies
  // must not be sent; running out of memory fails it the same way. Without a state file, or
  // with nothing to commit, it succeeds at once.
  [[nodiscard]] Status commit();

  // Logs how sending `reply` to `sender` went: for a registration first "new client", then a
  // failure, or for an answer the successful interaction. The state stays as handle() and
  // commit() left it either way.
  void report(const Reply& reply, const Status& sent, const net::Address& sender) noexcept;

  // The number of registrations given out so far, not counting those still to be committed;
  // client numbers 0 to registered() - 1 are given out.
  [[nodiscard]] std::int64_t registered() const noexcept {
    return static_cast<std::int64_t>(given_out_);
  }
  // The highest transmission counter accepted from client `client_number`: -1 before its
  // first accepted request, none when the number was never given out.
  [[nodiscard]] std::optional<std::int64_t> highest_counter(
      std::int64_t client_number) const noexcept;
  // The area cached for request `request_number` of client `client_number`; 0 when there is
  // none.
  [[nodiscard]] double cached(std::int64_t client_number,
                              std::int64_t request_number) const noexcept;
  // The areas cached, those of 0 (computed again when asked) not counted.
  [[nodiscard]] std::uint64_t cached_answers() const noexcept { return cached_answers_; }
  // True when commit() has registrations to store.
  [[nodiscard]] bool commit_pending() const noexcept { return !held_back_.empty(); }
  // The memory the state holds, as counted against the bound.
  [[nodiscard]] const MemoryAccount& memory() const noexcept { return admission_.account(); }

 private:
  // A registered client. Its answers to request numbers 0, 1, 2, ... sit in `answers` in
  // order, where 0 means "not cached yet"; real clients number their requests that way, so
  // the general map holds only what arrives out of that order.
  struct Client {
    std::int64_t highest_counter = -1;
    net::PackedAddress address;
    std::vector<double> answers;
  };
  struct Key {
    std::int64_t client_number;
    std::int64_t request_number;
    friend bool operator==(const Key&, const Key&) = default;
    template <class H>
    friend H AbslHashValue(H state, const Key& key) {
      return H::combine(std::move(state), key.client_number, key.request_number);
    }
  };

  using ScatteredAnswers = absl::flat_hash_map<Key, double, absl::Hash<Key>, std::equal_to<Key>,
                                               AccountedAllocator<std::pair<const Key, double>>>;

  // True when `client_number` has been given out (and committed, with a state file).
  [[nodiscard]] bool is_given_out(std::int64_t client_number) const noexcept {
    return client_number >= 0 && client_number < registered();
  }
  Reply register_client(const net::Address& sender);
  // The client registered from `sender` under `client_number`, or nullptr after logging why
  // not.
  Client* find_client(std::int64_t client_number, const net::Address& sender);
  // The cache slot of request `request_number` of `client`, whose number is `client_number`,
  // created holding 0 when absent; nullptr when it is absent and creating it needs memory
  // beyond the bound.
  double* answer_slot(Client& client, std::int64_t client_number, std::int64_t request_number);
  // Logs that handling a datagram from `sender` ran out of memory.
  void report_out_of_memory(const net::Address& sender) noexcept;

  // A registration held back until the next commit: its sender, and its address as the state
  // file keeps it.
  struct HeldBack {
    std::int64_t number;
    net::Address sender;
    std::array<char, net::kMaxAddressText> address;
    std::size_t address_size;
  };

  eventlog::Logger& log_;
  Admission admission_;  // before the containers, which count into its account to the end
  protocol::RequestDecoder decoder_;
  store::StateFile* state_ = nullptr;  // none: registrations are kept in memory only
  // By client number, those held back for the next commit last; never moves a record as it
  // grows or as the held-back ones are undone.
  std::deque<Client, AccountedAllocator<Client>> clients_;
  std::size_t given_out_ = 0;  // the clients before those held back
  std::vector<HeldBack> held_back_;
  std::vector<store::ClientRow> rows_;  // the commit's rows, kept for their storage
  ScatteredAnswers scattered_answers_;
  std::array<char, protocol::kMaxAnswerChars> reply_{};
  std::uint64_t cached_answers_ = 0;
};

}  // namespace circle::server
