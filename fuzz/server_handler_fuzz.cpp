// Drives the server's datagram handling with a sequence of datagrams decoded from the input
// (registrations, requests, cut requests and raw bytes from four senders, with some sends
// failing) and checks it against a model after each: only an accepted datagram changes
// anything, a client's counter only rises, and a cached area never changes once non-zero.
// When the input's last byte has its top bit set, the handler runs within a memory bound of a
// few records and answers (600 bytes and 24 per step of the byte's other bits): then a
// registration may be refused and an answer left uncached, but the state never holds more
// than the bound, not even for the moment of a growth.
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "eventlog/eventlog.hpp"
#include "net/net.hpp"
#include "protocol/datagram.hpp"
#include "protocol/request.hpp"
#include "server/area.hpp"
#include "server/handler.hpp"
#include "server/request.hpp"
#include "server/state_probe_test.hpp"

namespace {

using circle::server::Reply;

class DiscardSink final : public circle::eventlog::Sink {
 public:
  bool write(std::string_view /*entry*/) override { return true; }
};

std::string no_stack() {
  return {};
}

circle::eventlog::Logger& logger() {
  static DiscardSink sink;
  static circle::eventlog::Logger log(
      "~",
      [] {
        circle::eventlog::Config config;
        config.level = circle::eventlog::Level::all;
        config.stack = no_stack;
        return config;
      }(),
      sink);
  return log;
}

// Reads the input byte by byte; past its end every byte is 0.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : bytes_(data, size) {}
  [[nodiscard]] bool done() const { return at_ >= bytes_.size(); }
  std::uint8_t byte() { return done() ? 0 : bytes_[at_++]; }
  std::int64_t number() {
    const std::uint8_t kind = byte();
    switch (kind % 8) {
      case 0:
        return std::numeric_limits<std::int64_t>::min();
      case 1:
        return std::numeric_limits<std::int64_t>::max();
      default:
        return static_cast<std::int8_t>(byte());
    }
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

constexpr std::array<std::string_view, 12> kClientTexts = {
    "0", "1", "2", "3", "+1", "01", "x", "", "-1", "99999999999999999999", " 1", "7"};

std::string request(Input& in) {
  circle::protocol::Request data;
  data.Numpackage = static_cast<std::int64_t>(in.byte() % 8) - 1;
  data.Globalpackage = in.number();
  data.Point1x = in.number();
  data.Point1y = in.number();
  data.Point2x = in.number();
  data.Point2y = in.number();
  data.Client = kClientTexts[in.byte() % kClientTexts.size()];
  std::vector<char> out(circle::protocol::encoded_request_bound(data.Client.size()));
  const auto encoded = circle::protocol::encode_request(data, out);
  if (!encoded) {
    std::abort();
  }
  return std::string(*encoded);
}

std::array<circle::net::Address, 4> senders() {
  return {*circle::net::resolve("127.0.0.1:1000"), *circle::net::resolve("127.0.0.1:1001"),
          *circle::net::resolve("[::1]:1000"), *circle::net::resolve("10.0.0.1:1000")};
}

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::array<circle::net::Address, 4> from = senders();
  std::optional<std::uint64_t> bound;
  if (size > 0 && (data[size - 1] & 0x80U) != 0) {
    bound = 600 + std::uint64_t{24} * (data[size - 1] & 0x7fU);
  }
  circle::server::LoneWorker worker(circle::server::Limits{bound, 0});
  circle::protocol::RequestDecoder decoder;

  // The model: per client number its sender and highest counter; every non-zero area
  // answered.
  struct ModelClient {
    std::size_t sender;
    std::int64_t highest_counter;
  };
  std::vector<ModelClient> clients;
  std::map<std::pair<std::int64_t, std::int64_t>, double> areas;

  Input in(data, size);
  while (!in.done()) {
    const std::uint8_t op = in.byte();
    const std::size_t sender = op & 3U;
    std::string payload;
    switch ((op >> 2U) & 3U) {
      case 0:
        payload = "conn";
        break;
      case 1:
        payload = request(in);
        break;
      case 2:
        payload = request(in);
        payload.resize(std::min<std::size_t>(payload.size(), in.byte()));
        break;
      default:
        for (std::size_t n = in.byte() % (circle::protocol::kReceiveLimit + 1); n > 0; --n) {
          payload.push_back(static_cast<char>(in.byte()));
        }
        break;
    }
    const bool send_fails = ((op >> 4U) & 1U) != 0;

    // What the model expects.
    auto expected = Reply::Kind::none;
    circle::server::Request parsed;
    if (circle::protocol::is_registration(payload)) {
      expected = Reply::Kind::registration;
    } else if (auto decoded = circle::server::decode_request(decoder, payload)) {
      parsed = *decoded;
      const auto c = parsed.client_number;
      if (c < 0 || c >= static_cast<std::int64_t>(clients.size()) ||
          clients[static_cast<std::size_t>(c)].sender != sender) {
        expected = Reply::Kind::notice;
      } else if (clients[static_cast<std::size_t>(c)].highest_counter <
                 parsed.transmission_counter) {
        expected = Reply::Kind::answer;
      }
    }

    const circle::server::Outcome outcome = worker.handler.handle(payload, from[sender]);
    const Reply& reply = outcome.reply;
    circle::server::report(logger(), outcome,
                           send_fails ? circle::Status(circle::Error(
                                            circle::ErrorKind::system,
                                            "send to [::1]:1: Network is unreachable", ENETUNREACH))
                                      : circle::Status(),
                           from[sender]);
    // Within a bound a registration may be refused, and then it changes nothing; a notice
    // may be refused by its sender's rate or for want of room for the notice buckets.
    check(reply.kind == expected ||
          (bound && expected == Reply::Kind::registration && reply.kind == Reply::Kind::none) ||
          (expected == Reply::Kind::notice && reply.kind == Reply::Kind::none));

    std::array<char, circle::protocol::kMaxAnswerChars> text{};
    if (reply.kind == Reply::Kind::registration) {
      std::array<char, circle::protocol::kMaxInt64Chars> digits{};
      check(reply.payload ==
            circle::protocol::format_int64(static_cast<std::int64_t>(clients.size()), digits));
      clients.push_back({sender, -1});
    } else if (reply.kind == Reply::Kind::notice) {
      std::array<char, circle::protocol::kReceiveLimit> notice{};
      check(reply.payload == circle::protocol::format_unknown_client_notice(
                                 parsed.client_text, payload.size(), notice));
      check(reply.payload.size() <= payload.size());
      check(outcome.refusal.kind == circle::server::Refusal::Kind::unknown_client);
    } else if (reply.kind == Reply::Kind::answer) {
      clients[static_cast<std::size_t>(parsed.client_number)].highest_counter =
          parsed.transmission_counter;
      const auto key = std::make_pair(parsed.client_number, parsed.request_number);
      const auto known = areas.find(key);
      if (known != areas.end()) {
        check(reply.area == known->second);
      } else {
        check(reply.area == circle::server::circle_area(parsed.centre, parsed.on_circle));
        // Within a bound the area may be left uncached.
        const double cached = worker.cached(parsed.client_number, parsed.request_number);
        check(cached == reply.area || (bound && cached == 0));
        if (cached != 0) {
          areas.emplace(key, reply.area);
        }
      }
      check(reply.payload ==
            circle::protocol::format_answer(parsed.request_number, reply.area, text));
    }

    check(worker.registered() == static_cast<std::int64_t>(clients.size()));
    for (std::size_t c = 0; c < clients.size(); ++c) {
      check(worker.highest_counter(static_cast<std::int64_t>(c)) == clients[c].highest_counter);
    }
    for (const auto& [key, area] : areas) {
      check(worker.cached(key.first, key.second) == area);
    }
    check(!bound || worker.memory().peak() <= *bound);
  }
  return 0;
}
