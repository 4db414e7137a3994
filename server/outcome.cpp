/*
 * Turns the outcome of one datagram into log entries. report() passes the refusal to one helper,
 * then the reply and the result of its send to the other, so a refused request whose notice could
 * not be sent gives two entries, the refusal first. Both helpers keep the texts they build in
 * arrays on the stack. When memory runs out on the way, one short entry is tried instead.
 */
#include "server/outcome.hpp"

#include <array>
#include <cstring>
#include <new>

#include "protocol/decimal.hpp"

namespace circle::server {
namespace {

// Copies `text` to `at`, returning the end of the copy.
char* put(char* at, std::string_view text) noexcept {
  // There is no check for room and no terminator: the caller's buffer must hold the whole text.
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

void report_refusal(eventlog::Logger& log, const Refusal& refusal, const net::Address& sender) {
  std::array<char, net::kMaxAddressText> address{};
  switch (refusal.kind) {
    case Refusal::Kind::none:
      return;
    case Refusal::Kind::undecodable:
      log.error(eventlog::caused_by_sender, "decode message", "error", *refusal.failure, "client",
                sender.format(address));
      return;
    case Refusal::Kind::unknown_client: {
      // The longest note fits: 7 characters of "client ", at most 20 for a signed number and 35 of
      // " is registered from another address" make 62 of 64.
      std::array<char, 64> note{};
      std::array<char, protocol::kMaxInt64Chars> digits{};
      char* at = put(note.data(), "client ");
      at = put(at, protocol::format_int64(refusal.client_number, digits));
      at = put(at, refusal.other_sender ? " is registered from another address"
                   : refusal.forgotten  ? " is forgotten"
                                        : " is not registered");
      log.error(eventlog::caused_by_sender, "unknown client", "error",
                std::string_view(note.data(), static_cast<std::size_t>(at - note.data())), "client",
                sender.format(address));
      return;
    }
    case Refusal::Kind::duplicate:
      // "error" has no value after it here, so the JSON layout writes it as "_":"error".
      log.error(eventlog::caused_by_sender, "duplicate package", "error");
      return;
    case Refusal::Kind::too_many_clients:
      log.error(eventlog::caused_by_sender, "too many clients", "limit", refusal.limit);
      return;
    case Refusal::Kind::registration_rate:
      log.error(eventlog::caused_by_sender, "registration rate exceeded", "client",
                sender.format(address));
      return;
    case Refusal::Kind::out_of_memory:
      log.error(eventlog::caused_by_sender, "out of memory", "client", sender.format(address));
      return;
    case Refusal::Kind::not_saved:
      if (refusal.failure) {
        log.error(eventlog::rate_limited, "saving client", "error", *refusal.failure);
      }
      return;
  }
}

void report_reply(eventlog::Logger& log, const Reply& reply, const Status& sent,
                  const net::Address& sender) {
  if (!reply) {
    return;
  }
  if (reply.kind == Reply::Kind::registration) {
    // Logged before `sent` is looked at: the number is given out even if the reply that tells it
    // fails.
    log.info("new client", reply.client_number);
  }
  std::array<char, net::kMaxAddressText> address{};
  if (!sent.ok()) {
    log.error(eventlog::caused_by_sender, "sending message to client", "error", sent.error(),
              "client", sender.format(address));
    // Leaving here keeps a failed answer from also being logged as a successful interaction.
    return;
  }
  // Formatting the address is most of the cost of this entry, and it is off by default.
  if (reply.kind == Reply::Kind::answer && log.enabled(eventlog::Level::info)) {
    log.info("successful interaction to client", "result", reply.area, "client",
             sender.format(address));
  }
}

}  // namespace

void report(eventlog::Logger& log, const Outcome& outcome, const Status& sent,
            const net::Address& sender) noexcept {
  // An exception leaving a noexcept function ends the program, so the helpers' std::bad_alloc
  // stops here; if the refusal's entry threw it, the reply's entries are skipped.
  try {
    report_refusal(log, outcome.refusal, sender);
    report_reply(log, outcome.reply, sent, sender);
  } catch (const std::bad_alloc&) {
    try {
      std::array<char, net::kMaxAddressText> address{};
      log.error(eventlog::caused_by_sender, "out of memory", "client", sender.format(address));
    } catch (const std::bad_alloc&) {
      // Even the entry found no memory: there is no one left to tell.
    }
  }
}

}  // namespace circle::server
