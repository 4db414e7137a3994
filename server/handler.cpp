/*
 * Turns a datagram into an Outcome in stages, each of which can end the handling early: the
 * registration test, the decoding, the client table's checks, then the formatting of the answer.
 * Reply texts are written into the worker's one buffer, and running out of memory on the way
 * becomes a refusal at the noexcept boundary.
 */
#include "server/handler.hpp"

#include <new>
#include <span>
#include <string>

#include "server/request.hpp"

namespace circle::server {

// Building the text can itself allocate, so the whole body is a try block: on failure the refusal
// falls back to one without text, and nothing leaves the noexcept function.
Outcome cut_datagram(std::size_t length) noexcept try {
  return {
      .refusal = {.kind = Refusal::Kind::undecodable,
                  .failure = Error(ErrorKind::protocol,
                                   "a datagram of " + std::to_string(length) + " bytes, over the " +
                                       std::to_string(protocol::kReceiveLimit) + "-byte limit")}};
} catch (const std::bad_alloc&) {
  return {.refusal = {.kind = Refusal::Kind::out_of_memory}};
}

// An allocation that fails costs this datagram, never the server: each step that allocates
// comes before any change it would leave half made.
Outcome Handler::handle(std::string_view payload, const net::Address& sender) noexcept try {
  if (protocol::is_registration(payload)) {
    return register_sender(sender);
  }
  Outcome outcome;
  const auto request = decode_request(decoder_, payload);
  if (!request) {
    outcome.refusal = {.kind = Refusal::Kind::undecodable, .failure = request.error()};
    return outcome;
  }
  const ClientTable::Answer answer = state_.clients.answer(*request, sender, reader_);
  if (answer.refusal) {
    outcome.refusal = answer.refusal;
    // A refusal of another kind, such as a duplicate, goes unanswered.
    if (answer.refusal.kind == Refusal::Kind::unknown_client) {
      outcome.reply = notify_unknown(request->client_text, payload.size(), sender);
    }
    return outcome;
  }
  // A span of fixed extent requires its count to equal that extent, so the constant appears twice;
  // it must not exceed the length of reply_.
  const std::span<char, protocol::kMaxAnswerChars> out(reply_.data(), protocol::kMaxAnswerChars);
  outcome.reply = {
      .kind = Reply::Kind::answer,
      .payload = protocol::format_answer(request->request_number, answer.cached.area, out),
      .area = answer.cached.area,
      .from_cache = answer.cached.from_cache,
      .newly_cached = answer.cached.newly_cached};
  return outcome;
} catch (const std::bad_alloc&) {
  return {.refusal = {.kind = Refusal::Kind::out_of_memory}};
}

Outcome Handler::register_sender(const net::Address& sender) {
  if (queue_ != nullptr) {
    return {.refusal = queue_->push(sender)};
  }
  const ClientTable::Registration registration = state_.clients.register_client(sender);
  if (!registration.number) {
    return {.refusal = registration.refusal};
  }
  const std::span<char, protocol::kMaxInt64Chars> out(reply_.data(), protocol::kMaxInt64Chars);
  return {.reply = {.kind = Reply::Kind::registration,
                    .payload = protocol::format_registration_reply(*registration.number, out),
                    .client_number = *registration.number}};
}

Reply Handler::notify_unknown(std::string_view client_text, std::size_t request_bytes,
                              const net::Address& sender) {
  // The rate is checked before the text is formatted; an empty Reply means that nothing is sent,
  // while the refusal stands.
  if (!state_.admission.may_notify(sender)) {
    return {};
  }
  return {.kind = Reply::Kind::notice,
          .payload = protocol::format_unknown_client_notice(client_text, request_bytes, reply_)};
}

}  // namespace circle::server
