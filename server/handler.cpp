#include "server/handler.hpp"

#include <new>
#include <span>
#include <string>
#include <utility>

#include "protocol/decimal.hpp"

namespace circle::server {
namespace {

Outcome refused(Refusal::Kind kind) noexcept {
  Outcome outcome;
  outcome.refusal.kind = kind;
  return outcome;
}

}  // namespace

Result<Request> decode_request(protocol::RequestDecoder& decoder, std::string_view payload) {
  auto data = decoder.decode(payload);
  if (!data) {
    return data.error();
  }
  // A Client text that is not a number reads as 0, and one beyond the range as the nearer
  // limit, on purpose: that is how the protocol has always read a number text, and the
  // request is then judged as client 0's (or as an unknown client's), whose sender check
  // still refuses it from any address but that client's.
  return Request{data->Numpackage,
                 data->Globalpackage,
                 {data->Point1x, data->Point1y},
                 {data->Point2x, data->Point2y},
                 protocol::parse_int64(data->Client).value,
                 std::move(data->Client)};
}

Handler::Handler(const Limits& limits, Admission::Clock::time_point (*clock)())
    : own_(std::make_unique<Clients>(limits, clock)), clients_(own_.get()) {}

Outcome cut_datagram(std::size_t length) noexcept try {
  Outcome outcome;
  outcome.refusal.kind = Refusal::Kind::undecodable;
  outcome.refusal.failure.emplace(ErrorKind::protocol,
                                  "a datagram of " + std::to_string(length) + " bytes, over the " +
                                      std::to_string(protocol::kReceiveLimit) + "-byte limit");
  return outcome;
} catch (const std::bad_alloc&) {
  return refused(Refusal::Kind::out_of_memory);
}

Handler::Handler(Clients& clients) : clients_(&clients) {}

// An allocation that fails costs this datagram, never the server: each step that allocates
// comes before any change it would leave half made.
Outcome Handler::handle(std::string_view payload, const net::Address& sender) noexcept try {
  Outcome outcome;
  if (protocol::is_registration(payload)) {
    const Clients::Registration registration = clients_->register_client(sender);
    outcome.refusal = registration.refusal;
    if (registration.number) {
      const std::span<char, protocol::kMaxInt64Chars> out(reply_.data(), protocol::kMaxInt64Chars);
      outcome.reply = {Reply::Kind::registration,
                       protocol::format_registration_reply(*registration.number, out), 0,
                       *registration.number};
    }
    return outcome;
  }
  const auto request = decode_request(decoder_, payload);
  if (!request) {
    outcome.refusal.kind = Refusal::Kind::undecodable;
    outcome.refusal.failure.emplace(request.error());
    return outcome;
  }
  const Clients::Answer answer =
      clients_->answer(request->client_number, request->request_number,
                       request->transmission_counter, request->centre, request->on_circle, sender);
  if (answer.refusal) {
    outcome.refusal = answer.refusal;
    if (answer.refusal.kind == Refusal::Kind::unknown_client) {
      outcome.reply = notify_unknown(request->client_text, payload.size(), sender);
    }
    return outcome;
  }
  const std::span<char, protocol::kMaxAnswerChars> out(reply_.data(), protocol::kMaxAnswerChars);
  outcome.reply = {.kind = Reply::Kind::answer,
                   .payload = protocol::format_answer(request->request_number, answer.area, out),
                   .area = answer.area,
                   .from_cache = answer.from_cache,
                   .newly_cached = answer.newly_cached};
  return outcome;
} catch (const std::bad_alloc&) {
  return refused(Refusal::Kind::out_of_memory);
}

Reply Handler::notify_unknown(std::string_view client_text, std::size_t request_bytes,
                              const net::Address& sender) {
  if (!clients_->may_notify(sender)) {
    return {};
  }
  return {Reply::Kind::notice,
          protocol::format_unknown_client_notice(client_text, request_bytes, reply_)};
}

}  // namespace circle::server
