#include "server/handler.hpp"

#include <cerrno>
#include <cstring>
#include <new>
#include <span>
#include <string>

#include "protocol/decimal.hpp"

namespace circle::server {
namespace {

constexpr double kPi = 3.141592653589793;

std::int64_t wrapping_difference(std::int64_t a, std::int64_t b) noexcept {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

// Copies `text` to `at`, returning the end of the copy.
char* put(char* at, std::string_view text) noexcept {
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

// The reply to a datagram that gets none, saying why.
Reply dropped(Outcome outcome) noexcept {
  Reply reply;
  reply.outcome = outcome;
  return reply;
}

}  // namespace

Result<Request> decode_request(protocol::RequestDecoder& decoder, std::string_view payload) {
  auto data = decoder.decode(payload);
  if (!data) {
    return data.error();
  }
  return Request{data->Numpackage,
                 data->Globalpackage,
                 {data->Point1x, data->Point1y},
                 {data->Point2x, data->Point2y},
                 protocol::parse_int64(data->Client).value};
}

double circle_area(Point centre, Point on_circle) noexcept {
  const auto dx = static_cast<double>(wrapping_difference(centre.x, on_circle.x));
  const auto dy = static_cast<double>(wrapping_difference(centre.y, on_circle.y));
  // Each operation must round on its own. Writing them apart does not ensure that: only the
  // build's -ffp-contract=off keeps the compiler from fusing a product and the sum that
  // takes it into one multiply-add with a single rounding.
  const double square_x = dx * dx;
  const double square_y = dy * dy;
  const double sum = square_x + square_y;
  return sum * kPi;
}

Handler::Handler(eventlog::Logger& log, const Limits& limits,
                 Admission::Clock::time_point (*clock)())
    : log_(log),
      admission_(log, limits, clock),
      clients_(AccountedAllocator<Client>(admission_.account())),
      scattered_answers_(0, absl::Hash<Key>(), std::equal_to<Key>(),
                         AccountedAllocator<std::pair<const Key, double>>(admission_.account())) {}

Status Handler::keep_in(store::StateFile& state) {
  const auto damaged = [&](std::int64_t number, std::string_view why) {
    std::string text = "state file \"";
    text.append(state.path()).append("\": client ").append(std::to_string(number));
    text.append(": ").append(why);
    return Error(ErrorKind::storage, std::move(text));
  };
  Status loaded = state.each_client([&](const store::ClientRow& row) -> Status {
    if (row.number != static_cast<std::int64_t>(clients_.size())) {
      return damaged(row.number, "the numbers stored are not 0, 1, 2, ... without a gap");
    }
    const auto address = net::parse_address(row.address);
    if (!address) {
      return damaged(row.number, address.error().description());
    }
    clients_.push_back(Client{-1, net::PackedAddress(*address), {}});
    return {};
  });
  if (!loaded) {
    clients_.clear();
    return loaded;
  }
  given_out_ = clients_.size();
  state_ = &state;
  return {};
}

// An allocation that fails costs this datagram, never the server: each step that allocates
// comes before any change it would leave half made.
Reply Handler::handle(std::string_view payload, const net::Address& sender) noexcept try {
  if (protocol::is_registration(payload)) {
    return register_client(sender);
  }
  const auto request = decode_request(decoder_, payload);
  if (!request) {
    log_.error(eventlog::rate_limited, "decode message", "error", request.error());
    return dropped(Outcome::undecodable);
  }
  Client* const client = find_client(request->client_number, sender);
  if (client == nullptr) {
    return dropped(Outcome::unknown_client);
  }
  if (client->highest_counter >= request->transmission_counter) {
    log_.error(eventlog::rate_limited, "duplicate package", "error");
    return dropped(Outcome::duplicate);
  }
  // The answer's place first: making it may allocate, and a datagram dropped for want of
  // memory leaves the counter as it was. No place: the answer is not to be cached.
  double* const slot = answer_slot(*client, request->client_number, request->request_number);
  client->highest_counter = request->transmission_counter;
  double area = slot == nullptr ? 0 : *slot;
  Outcome outcome = Outcome::answered_from_cache;
  if (area == 0) {
    area = circle_area(request->centre, request->on_circle);
    outcome = Outcome::computed;
    if (slot != nullptr) {
      *slot = area;
      cached_answers_ += area != 0 ? 1 : 0;
    }
  }
  return {Reply::Kind::answer, protocol::format_answer(request->request_number, area, reply_), area,
          0, outcome};
} catch (const std::bad_alloc&) {
  report_out_of_memory(sender);
  return dropped(Outcome::out_of_memory);
}

Status Handler::commit() {
  if (held_back_.empty()) {
    return {};
  }
  // The rows' room was reserved as each registration was held back.
  rows_.clear();
  for (const HeldBack& registration : held_back_) {
    rows_.push_back(
        {registration.number, {registration.address.data(), registration.address_size}});
  }
  Status saved = [&]() -> Status {
    try {
      return state_->add(rows_);
    } catch (const std::bad_alloc&) {
      return Error(ErrorKind::system, "keeping the registrations: out of memory", ENOMEM);
    }
  }();
  if (saved) {
    given_out_ = clients_.size();
  } else {
    for (const HeldBack& registration : held_back_) {
      admission_.registration_undone(registration.sender);
    }
    clients_.resize(given_out_);
  }
  held_back_.clear();
  return saved;
}

void Handler::report(const Reply& reply, const Status& sent, const net::Address& sender) noexcept {
  if (!reply) {
    return;
  }
  try {
    if (reply.kind == Reply::Kind::registration) {
      log_.info("new client", reply.client_number);
    }
    std::array<char, net::kMaxAddressText> address{};
    if (!sent.ok()) {
      log_.error(eventlog::rate_limited, "sending message to client", "error", sent.error(),
                 "client", sender.format(address));
      return;
    }
    // Formatting the address is most of the cost of this entry, and it is off by default.
    if (reply.kind == Reply::Kind::answer && log_.enabled(eventlog::Level::info)) {
      log_.info("successful interaction to client", "result", reply.area, "client",
                sender.format(address));
    }
  } catch (const std::bad_alloc&) {
    report_out_of_memory(sender);
  }
}

void Handler::report_out_of_memory(const net::Address& sender) noexcept {
  try {
    std::array<char, net::kMaxAddressText> address{};
    log_.error(eventlog::rate_limited, "out of memory", "client", sender.format(address));
  } catch (const std::bad_alloc&) {
    // Even the entry found no memory: there is no one left to tell.
  }
}

std::optional<std::int64_t> Handler::highest_counter(std::int64_t client_number) const noexcept {
  if (!is_given_out(client_number)) {
    return std::nullopt;
  }
  return clients_[static_cast<std::size_t>(client_number)].highest_counter;
}

double Handler::cached(std::int64_t client_number, std::int64_t request_number) const noexcept {
  if (!is_given_out(client_number)) {
    return 0;
  }
  const auto& answers = clients_[static_cast<std::size_t>(client_number)].answers;
  if (request_number >= 0 && request_number < static_cast<std::int64_t>(answers.size())) {
    return answers[static_cast<std::size_t>(request_number)];
  }
  const auto found = scattered_answers_.find(Key{client_number, request_number});
  return found == scattered_answers_.end() ? 0 : found->second;
}

Reply Handler::register_client(const net::Address& sender) {
  // Admission: the sender's registration rate and room for its record.
  const std::size_t growth = append_growth(clients_, admission_.account());
  if (!admission_.may_register(sender, growth)) {
    // Admission asks for the memory first.
    return dropped(admission_.account().fits(growth) ? Outcome::registration_rate
                                                     : Outcome::memory_bound);
  }
  const auto client_number = static_cast<std::int64_t>(clients_.size());
  if (state_ == nullptr) {
    clients_.push_back(Client{-1, net::PackedAddress(sender), {}});
    given_out_ = clients_.size();
  } else {
    // The held-back row first: a record without its row would be given out by the next
    // commit without being stored.
    HeldBack& held = held_back_.emplace_back();
    held.number = client_number;
    held.sender = sender;
    held.address_size = sender.format_exact(held.address).size();
    try {
      rows_.reserve(held_back_.size());
      clients_.push_back(Client{-1, net::PackedAddress(sender), {}});
    } catch (const std::bad_alloc&) {
      held_back_.pop_back();
      throw;
    }
  }
  const std::span<char, protocol::kMaxInt64Chars> out(reply_.data(), protocol::kMaxInt64Chars);
  return {Reply::Kind::registration, protocol::format_registration_reply(client_number, out), 0,
          client_number, Outcome::registered};
}

Handler::Client* Handler::find_client(std::int64_t client_number, const net::Address& sender) {
  std::string_view why;
  if (!is_given_out(client_number)) {
    why = " is not registered";
  } else if (Client& client = clients_[static_cast<std::size_t>(client_number)];
             client.address == net::PackedAddress(sender)) {
    return &client;
  } else {
    why = " is registered from another address";
  }
  std::array<char, 64> note{};
  std::array<char, protocol::kMaxInt64Chars> digits{};
  char* at = put(note.data(), "client ");
  at = put(at, protocol::format_int64(client_number, digits));
  at = put(at, why);
  std::array<char, net::kMaxAddressText> address{};
  // A plain text rather than a failure: a flood of such datagrams must not cost a call stack
  // each.
  log_.error(eventlog::rate_limited, "unknown client", "error",
             std::string_view(note.data(), static_cast<std::size_t>(at - note.data())), "client",
             sender.format(address));
  return nullptr;
}

double* Handler::answer_slot(Client& client, std::int64_t client_number,
                             std::int64_t request_number) {
  auto& answers = client.answers;
  const auto next = static_cast<std::int64_t>(answers.size());
  if (request_number >= 0 && request_number < next) {
    return &answers[static_cast<std::size_t>(request_number)];
  }
  const Key key{client_number, request_number};
  const auto found = scattered_answers_.find(key);
  if (request_number == next) {
    // Admission: room for the dense run to grow, else the answer stays where it is, if
    // anywhere.
    const std::size_t growth = append_growth(answers);
    if (!admission_.may_cache(growth)) {
      return found == scattered_answers_.end() ? nullptr : &found->second;
    }
    // An answer stored out of order earlier moves into the dense run once that catches up.
    const std::size_t held = growth == 0 ? 0 : held_bytes(answers);
    double& slot = answers.emplace_back(found == scattered_answers_.end() ? 0 : found->second);
    if (growth != 0) {
      // The list moved into a new block, and held both until the move was done.
      admission_.account().add(held_bytes(answers));
      admission_.account().release(held);
    }
    if (found != scattered_answers_.end()) {
      scattered_answers_.erase(found);
    }
    return &slot;
  }
  if (found != scattered_answers_.end()) {
    return &found->second;
  }
  // Admission: room for the map to grow.
  const std::size_t growth = insert_growth(scattered_answers_);
  if (!admission_.may_cache(growth)) {
    return nullptr;
  }
  // The map's growth leaves it broken when its allocation fails, so that is tried first.
  if (growth != 0 && !can_allocate(growth)) {
    throw std::bad_alloc();
  }
  return &scattered_answers_[key];
}

}  // namespace circle::server
