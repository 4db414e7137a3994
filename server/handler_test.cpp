#include "server/handler.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "eventlog/repeatable_test.hpp"
#include "protocol/datagram.hpp"
#include "protocol/request.hpp"
#include "server/metrics.hpp"
#include "server/settings.hpp"

namespace circle::server {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

eventlog::Config info_json() {
  eventlog::Config config;
  config.layout = eventlog::Layout::json;
  config.level = eventlog::Level::info;
  return eventlog::testing::repeatable(config);
}

// A handler over an in-memory log whose entries are read back from the message on, without
// the time stamp, process id, level and logger name that every entry shares.
class HandlerTest : public ::testing::Test {
 protected:
  std::vector<std::string> take_entries() {
    std::vector<std::string> tails;
    for (const std::string& entry : sink_.entries()) {
      const auto message = entry.find("\"_m\":");
      EXPECT_NE(message, std::string::npos) << entry;
      EXPECT_TRUE(entry.ends_with("}\n")) << entry;
      tails.push_back(entry.substr(message, entry.size() - message - 2));
    }
    sink_.clear();
    return tails;
  }

  eventlog::MemorySink sink_;
  eventlog::Logger log_{"~", info_json(), sink_};
  Handler handler_;
};

net::Address address(const char* endpoint) {
  return *net::resolve(endpoint);
}

// Request `request_number`, sent with `counter`, for the circle around (cx, cy) through
// (px, py), by the client whose number text is `client`.
std::string request(std::int64_t request_number, std::int64_t counter, std::int64_t cx,
                    std::int64_t cy, std::int64_t px, std::int64_t py, std::string client) {
  const protocol::Request data{request_number, counter, cx, cy, px, py, std::move(client)};
  std::vector<char> out(protocol::encoded_request_bound(data.Client.size()));
  return std::string(*protocol::encode_request(data, out));
}

// The senders of the cases below.
enum Sender : std::uint8_t { from_a, from_b, from_v6 };
const net::Address& address_of(Sender sender) {
  static const net::Address senders[] = {address("127.0.0.1:1000"), address("127.0.0.1:1001"),
                                         address("[::1]:1002")};
  return senders[sender];
}

// The failure that a case's failed send reports.
Status unreachable() {
  return Error(ErrorKind::system, "send to [::1]:1002 from [::]:6000: Network is unreachable",
               ENETUNREACH);
}

// The log entry of an answer sent: `result` as the JSON layout writes the area.
std::string answered(const char* result, const char* client) {
  return std::string(R"("_m":"successful interaction to client", "result":)") + result +
         R"(, "client":")" + client + "\"";
}

const char* const kDecodeFailure = R"("_m":"decode message", "error":*)";
const char* const kDuplicate = R"("_m":"duplicate package", "_":"error")";
const char* const kSendFailure =
    R"("_m":"sending message to client", "error":"send to [::1]:1002 from [::]:6000: Network is unreachable", "client":"[::1]:1002")";

// A datagram that a case handles before the one it tests; it must be answered.
struct Earlier {
  Sender sender;
  std::string payload;
  bool send_fails = false;
};

// One datagram handled by a handler set up for it alone.
struct Case {
  std::string name;
  std::vector<Sender> clients;   // registered first: client number i from clients[i]
  std::vector<Earlier> earlier;  // then handled, their entries dropped
  Sender sender;
  std::string payload;
  bool send_fails;
  std::string reply;  // empty: nothing is sent
  // Each entry from the message on; one ending in "*" need only begin with the rest.
  std::vector<std::string> entries;
  // After the datagram: highest_counter() of some client numbers.
  std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> counters;
};

// A 128-byte request, and one with a longer request number.
const std::string kLongest = request(5, 12, -12345678, -12345678, -87654321, -87654321, "0");
const std::string kTooLong = request(10, 13, -12345678, -12345678, -87654321, -87654321, "0");

std::vector<Case> cases() {
  const std::vector<Sender> a_and_b = {from_a, from_b};
  const std::vector<Sender> three = {from_a, from_b, from_a};
  return {
      {"FirstRegistration",
       {},
       {},
       from_a,
       "conn",
       false,
       "0",
       {R"("_m":"new client", "_":0)"},
       {{0, -1}}},
      {"SecondRegistration",
       {from_a},
       {},
       from_b,
       "conn",
       false,
       "1",
       {R"("_m":"new client", "_":1)"},
       {{1, -1}}},
      {"ASenderRegistersTwice",
       a_and_b,
       {},
       from_a,
       "conn",
       false,
       "2",
       {R"("_m":"new client", "_":2)"},
       {{0, -1}, {2, -1}}},
      {"RegistrationWithALineFeed",
       {from_a},
       {},
       from_a,
       "conn\n",
       false,
       "",
       {kDecodeFailure},
       {{0, -1}, {1, std::nullopt}}},
      {"RegistrationInCapitals",
       {from_a},
       {},
       from_a,
       "CONN",
       false,
       "",
       {kDecodeFailure},
       {{0, -1}, {1, std::nullopt}}},
      {"EmptyDatagram", {from_a}, {}, from_a, "", false, "", {kDecodeFailure}, {{0, -1}}},
      {"GarbageChangesNothing",
       {from_a},
       {},
       from_a,
       "{\"Numpackage\":",
       false,
       "",
       {kDecodeFailure},
       {{0, -1}}},
      {"TheExampleRequest",
       {from_a},
       {},
       from_a,
       R"({"Numpackage":0,"Globalpackage":0,"Point1x":0,"Point1y":0,"Point2x":3,"Point2y":4,"Client":"0"})",
       false,
       "0,78.539816",
       {answered("78.53981633974483", "127.0.0.1:1000")},
       {{0, 0}}},
      {"TheSameDatagramTwice",
       {from_a},
       {{from_a, request(0, 0, 0, 0, 3, 4, "0")}},
       from_a,
       request(0, 0, 0, 0, 3, 4, "0"),
       false,
       "",
       {kDuplicate},
       {{0, 0}}},
      {"AResendIsAnsweredFromTheCacheWhateverItsPoints",
       {from_a},
       {{from_a, request(0, 0, 0, 0, 3, 4, "0")}},
       from_a,
       request(0, 1, 1, 1, 1, 1, "0"),
       false,
       "0,78.539816",
       {answered("78.53981633974483", "127.0.0.1:1000")},
       {{0, 1}}},
      {"AnyHigherCounterIsAccepted",
       {from_a},
       {},
       from_a,
       request(1, 5, 0, 0, 1, 0, "0"),
       false,
       "1,3.141593",
       {answered("3.141592653589793", "127.0.0.1:1000")},
       {{0, 5}}},
      {"ALowerCounterIsADuplicateWhateverItsRequest",
       {from_a},
       {{from_a, request(1, 5, 0, 0, 1, 0, "0")}},
       from_a,
       request(2, 3, 0, 0, 1, 0, "0"),
       false,
       "",
       {kDuplicate},
       {{0, 5}}},
      {"CentreEqualToPoint",
       {from_a},
       {},
       from_a,
       request(4, 6, 7, 7, 7, 7, "0"),
       false,
       "4,0.000000",
       {answered("0", "127.0.0.1:1000")},
       {{0, 6}}},
      {"ACachedZeroIsComputedAgain",
       {from_a},
       {{from_a, request(4, 6, 7, 7, 7, 7, "0")}},
       from_a,
       request(4, 7, 0, 0, 1, 0, "0"),
       false,
       "4,3.141593",
       {answered("3.141592653589793", "127.0.0.1:1000")},
       {{0, 7}}},
      {"DifferenceWrapsToOne",
       {from_a},
       {},
       from_a,
       request(2, 8, kMin, 5, kMax, 5, "0"),
       false,
       "2,3.141593",
       {answered("3.141592653589793", "127.0.0.1:1000")},
       {{0, 8}}},
      {"DifferenceWrapsToTheLowestInteger",
       {from_a},
       {},
       from_a,
       request(3, 9, kMax, 5, -1, 5, "0"),
       false,
       "3,267257146016241676546777306890156113920.000000",
       {answered("2.6725714601624168e+38", "127.0.0.1:1000")},
       {{0, 9}}},
      // Client 0 is registered from another sender, so reading these texts as 0 would fail.
      {"PlusOneIsClientOne",
       a_and_b,
       {},
       from_b,
       request(0, 0, 0, 0, 3, 4, "+1"),
       false,
       "0,78.539816",
       {answered("78.53981633974483", "127.0.0.1:1001")},
       {{0, -1}, {1, 0}}},
      {"ZeroOneIsClientOne",
       a_and_b,
       {{from_b, request(0, 0, 0, 0, 3, 4, "+1")}},
       from_b,
       request(0, 1, 0, 0, 1, 0, "01"),
       false,
       "0,78.539816",
       {answered("78.53981633974483", "127.0.0.1:1001")},
       {{0, -1}, {1, 1}}},
      // Client 1 is registered from another sender, so reading these texts as 1 would fail;
      // the answer comes from client 0's cache, which equal points would not give.
      {"XIsClientZero",
       a_and_b,
       {{from_a, request(1, 5, 0, 0, 1, 0, "0")}},
       from_a,
       request(1, 10, 9, 9, 9, 9, "x"),
       false,
       "1,3.141593",
       {answered("3.141592653589793", "127.0.0.1:1000")},
       {{0, 10}, {1, -1}}},
      {"OneAndABlankIsClientZero",
       a_and_b,
       {{from_a, request(1, 5, 0, 0, 1, 0, "0")}},
       from_a,
       request(1, 11, 9, 9, 9, 9, "1 "),
       false,
       "1,3.141593",
       {answered("3.141592653589793", "127.0.0.1:1000")},
       {{0, 11}, {1, -1}}},
      {"TheEmptyTextIsClientZeroRegisteredFromElsewhere",
       a_and_b,
       {},
       from_b,
       request(1, 99, 0, 0, 3, 4, ""),
       false,
       "-1,unknown client ",
       {R"("_m":"unknown client", "error":"client 0 is registered from another address", "client":"127.0.0.1:1001")"},
       {{0, -1}, {1, -1}}},
      {"AClientNumberNeverGivenOut",
       three,
       {},
       from_a,
       request(0, 99, 0, 0, 3, 4, "3"),
       false,
       "-1,unknown client 3",
       {R"("_m":"unknown client", "error":"client 3 is not registered", "client":"127.0.0.1:1000")"},
       {{0, -1}, {3, std::nullopt}}},
      {"ANegativeClientNumber",
       three,
       {},
       from_a,
       request(0, 99, 0, 0, 3, 4, "-1"),
       false,
       "-1,unknown client -1",
       {R"("_m":"unknown client", "error":"client -1 is not registered", "client":"127.0.0.1:1000")"},
       {{-1, std::nullopt}, {0, -1}}},
      {"AClientNumberBeyond64Bits",
       three,
       {},
       from_a,
       request(0, 99, 0, 0, 3, 4, "99999999999999999999"),
       false,
       "-1,unknown client 99999999999999999999",
       {R"("_m":"unknown client", "error":"client 9223372036854775807 is not registered", "client":"127.0.0.1:1000")"},
       {{0, -1}}},
      {"AForeignSenderCannotRaiseAClientsCounter",
       a_and_b,
       {{from_b, request(0, 1, 0, 0, 3, 4, "1")}},
       from_v6,
       request(1, 100, 0, 0, 3, 4, "1"),
       false,
       "-1,unknown client 1",
       {R"("_m":"unknown client", "error":"client 1 is registered from another address", "client":"[::1]:1002")"},
       {{1, 1}}},
      {"ANoticeNamesTheClientTextAsTheRequestCarriedIt",
       {from_a},
       {},
       from_b,
       request(0, 1, 0, 0, 3, 4, "+00"),
       false,
       "-1,unknown client +00",
       {R"("_m":"unknown client", "error":"client 0 is registered from another address", "client":"127.0.0.1:1001")"},
       {{0, -1}}},
      {"ANoticeIsCutToTheReceiveLimit",
       {},
       {},
       from_a,
       request(0, 1, 0, 0, 3, 4, std::string(200, '7')),
       false,
       "-1,unknown client " + std::string(110, '7'),
       {R"("_m":"unknown client", "error":"client 9223372036854775807 is not registered", "client":"127.0.0.1:1000")"},
       {}},
      {"SoTheClientsOwnNextCounterStillPasses",
       a_and_b,
       {{from_b, request(0, 1, 0, 0, 3, 4, "1")}},
       from_b,
       request(1, 2, 0, 0, 3, 4, "1"),
       false,
       "1,78.539816",
       {answered("78.53981633974483", "127.0.0.1:1001")},
       {{1, 2}}},
      {"ClientTwoHoldsItsOwnAnswers",
       three,
       {{from_a, request(1, 5, 0, 0, 1, 0, "0")}},
       from_a,
       request(1, 0, 0, 0, 2, 0, "2"),
       false,
       "1,12.566371",
       {answered("12.566370614359172", "127.0.0.1:1000")},
       {{0, 5}, {2, 0}}},
      {"ARequestOf128BytesIsAnswered",
       {from_a},
       {},
       from_a,
       kLongest,
       false,
       "5,35634405066682804.000000",
       {answered("3.5634405066682804e+16", "127.0.0.1:1000")},
       {{0, 12}}},
      {"OneOf129BytesArrivesCutAndIsNot",
       {from_a},
       {{from_a, kLongest}},
       from_a,
       kTooLong.substr(0, protocol::kReceiveLimit),
       false,
       "",
       {kDecodeFailure},
       {{0, 12}}},
      {"AFailedRegistrationReplyStillUsesUpItsNumber",
       three,
       {},
       from_v6,
       "conn",
       true,
       "3",
       {R"("_m":"new client", "_":3)", kSendFailure},
       {{3, -1}, {4, std::nullopt}}},
      {"TheNextRegistrationGetsTheNextNumber",
       three,
       {{from_v6, "conn", true}},
       from_v6,
       "conn",
       false,
       "4",
       {R"("_m":"new client", "_":4)"},
       {{3, -1}, {4, -1}, {5, std::nullopt}}},
      {"AFailedAnswer",
       {from_a, from_v6},
       {},
       from_v6,
       request(0, 0, 0, 0, 0, 5, "1"),
       true,
       "0,78.539816",
       {kSendFailure},
       {{1, 0}}},
      {"KeepsItsCounterAndCacheEntry",
       {from_a, from_v6},
       {{from_v6, request(0, 0, 0, 0, 0, 5, "1"), true}},
       from_v6,
       request(0, 1, 0, 0, 0, 1, "1"),
       false,
       "0,78.539816",
       {answered("78.53981633974483", "[::1]:1002")},
       {{1, 1}}},
  };
}

// gtest names a failing case by this rather than by its bytes.
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

class HandlerCase : public HandlerTest, public ::testing::WithParamInterface<Case> {};

TEST_P(HandlerCase, HandlesOneDatagram) {
  const Case& c = GetParam();
  for (const Sender sender : c.clients) {
    ASSERT_TRUE(handler_.handle("conn", address_of(sender)));
  }
  for (const Earlier& earlier : c.earlier) {
    const Outcome outcome = handler_.handle(earlier.payload, address_of(earlier.sender));
    ASSERT_TRUE(outcome) << "set-up datagram not answered: " << earlier.payload;
    report(log_, outcome, earlier.send_fails ? unreachable() : Status(),
           address_of(earlier.sender));
  }
  sink_.clear();
  const std::int64_t registered_before = handler_.registered();

  const net::Address& sender = address_of(c.sender);
  const Outcome outcome = handler_.handle(c.payload, sender);
  const Reply& reply = outcome.reply;
  EXPECT_EQ(std::string(reply.payload), c.reply);
  EXPECT_EQ(static_cast<bool>(reply), !c.reply.empty());
  // A refusal, or a reply; both only for a request of an unknown client, told so by a notice.
  const bool notice = reply.kind == Reply::Kind::notice;
  EXPECT_EQ(static_cast<bool>(outcome.refusal), c.reply.empty() || notice);
  EXPECT_EQ(notice, outcome.refusal.kind == Refusal::Kind::unknown_client);
  report(log_, outcome, c.send_fails ? unreachable() : Status(), sender);

  const std::vector<std::string> entries = take_entries();
  ASSERT_EQ(entries.size(), c.entries.size()) << (entries.empty() ? "" : entries.front());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& expected = c.entries[i];
    if (expected.ends_with('*')) {
      EXPECT_TRUE(entries[i].starts_with(expected.substr(0, expected.size() - 1))) << entries[i];
    } else {
      EXPECT_EQ(entries[i], expected);
    }
  }
  const bool registered = reply.kind == Reply::Kind::registration;
  EXPECT_EQ(handler_.registered(), registered_before + (registered ? 1 : 0));
  for (const auto& [client_number, counter] : c.counters) {
    EXPECT_EQ(handler_.highest_counter(client_number), counter) << "client " << client_number;
  }
}

std::string case_name(const ::testing::TestParamInfo<Case>& row) {
  return row.param.name;
}

INSTANTIATE_TEST_SUITE_P(Datagrams, HandlerCase, ::testing::ValuesIn(cases()), case_name);

TEST(HandlerFixture, RequestLengthsAroundTheReceiveLimit) {
  EXPECT_EQ(kLongest.size(), protocol::kReceiveLimit);
  EXPECT_EQ(kTooLong.size(), protocol::kReceiveLimit + 1);
}

// What became of each datagram, in order, and the answers cached after it: the counts that
// the metrics show.
TEST_F(HandlerTest, EachDatagramSaysWhatBecameOfItAndWhetherItsAnswerIsNowCached) {
  const struct {
    Sender sender;
    std::string payload;
    std::optional<Fate> fate;
    std::uint64_t cached;
  } steps[] = {
      {from_a, "conn", Fate::registered, 0},
      {from_a, request(0, 0, 0, 0, 3, 4, "0"), Fate::computed, 1},
      {from_a, request(0, 1, 0, 0, 1, 1, "0"), Fate::answered_from_cache, 1},
      {from_a, request(0, 1, 0, 0, 3, 4, "0"), Fate::duplicate, 1},
      {from_b, request(1, 2, 0, 0, 3, 4, "0"), Fate::unknown_client, 1},
      {from_a, request(0, 0, 0, 0, 3, 4, "7"), Fate::unknown_client, 1},
      {from_a, "junk", Fate::undecodable, 1},
      // An area of 0 is stored but not counted: it is computed again when asked.
      {from_a, request(1, 3, 5, 5, 5, 5, "0"), Fate::computed, 1},
      {from_a, request(1, 4, 0, 0, 1, 0, "0"), Fate::computed, 2},
      // Out of order, then moved into the run in order once it catches up: counted once.
      {from_a, request(9, 5, 0, 0, 1, 0, "0"), Fate::computed, 3},
      {from_a, request(3, 6, 0, 0, 2, 0, "0"), Fate::computed, 4},
      {from_a, request(2, 7, 0, 0, 1, 0, "0"), Fate::computed, 5},
      {from_a, request(3, 8, 0, 0, 1, 0, "0"), Fate::answered_from_cache, 5},
  };
  std::uint64_t cached = 0;
  for (const auto& step : steps) {
    const Outcome outcome = handler_.handle(step.payload, address_of(step.sender));
    EXPECT_EQ(fate_of(outcome), step.fate) << step.payload;
    cached += outcome.reply.newly_cached ? 1 : 0;
    EXPECT_EQ(cached, step.cached) << step.payload;
  }
}

TEST_F(HandlerTest, ClientsBeyondAHundredKeepTheirOwnAnswers) {
  const net::Address sender = address("127.0.0.1:1000");
  for (int i = 0; i <= 100; ++i) {
    ASSERT_TRUE(handler_.handle("conn", sender));
  }
  EXPECT_EQ(std::string(handler_.handle(request(1, 0, 0, 0, 1, 0, "0"), sender).reply.payload),
            "1,3.141593");
  EXPECT_EQ(std::string(handler_.handle(request(0, 0, 0, 0, 3, 4, "100"), sender).reply.payload),
            "0,78.539816");
  EXPECT_EQ(handler_.cached(0, 1), 3.141592653589793);
  EXPECT_EQ(handler_.cached(100, 0), 78.53981633974483);
}

TEST_F(HandlerTest, RequestNumbersOutOfOrderKeepTheirAnswers) {
  const net::Address sender = address("127.0.0.1:1000");
  ASSERT_TRUE(handler_.handle("conn", sender));
  std::int64_t counter = 0;
  const auto answer = [&](std::int64_t request_number, std::int64_t px) {
    return std::string(handler_.handle(request(request_number, counter++, 0, 0, px, 0, "0"), sender)
                           .reply.payload);
  };
  EXPECT_EQ(answer(2, 1), "2,3.141593");
  EXPECT_EQ(answer(-1, 2), "-1,12.566371");
  EXPECT_EQ(answer(kMax, 1), "9223372036854775807,3.141593");
  EXPECT_EQ(answer(0, 2), "0,12.566371");
  EXPECT_EQ(answer(1, 2), "1,12.566371");
  // Request 2 was answered before the requests below it; its answer stays.
  EXPECT_EQ(answer(2, 2), "2,3.141593");
  EXPECT_EQ(answer(3, 2), "3,12.566371");
  EXPECT_EQ(answer(-1, 1), "-1,12.566371");
  EXPECT_EQ(answer(kMax, 2), "9223372036854775807,3.141593");
  EXPECT_EQ(handler_.cached(0, 4), 0);
  EXPECT_EQ(handler_.cached(0, kMin), 0);
  EXPECT_EQ(handler_.cached(7, 0), 0);
}

// A handler logging failures only, as the program does off a terminal, over an in-memory
// sink, with the entries read back from the message on.
struct QuietHandler {
  explicit QuietHandler(const Limits& limits = {},
                        Admission::Clock::time_point (*clock)() = nullptr)
      : log(
            "~",
            [] {
              eventlog::Config config = info_json();
              config.level = eventlog::Level::error;
              return config;
            }(),
            sink),
        handler(limits, clock) {}

  // Handles a datagram and logs its outcome as the loop would, its reply sent.
  Outcome handle(std::string_view payload, const net::Address& sender) {
    Outcome outcome = handler.handle(payload, sender);
    report(log, outcome, Status(), sender);
    return outcome;
  }

  std::vector<std::string> take_entries() {
    std::vector<std::string> tails;
    for (const std::string& entry : sink.entries()) {
      const auto message = entry.find("\"_m\":");
      tails.push_back(entry.substr(message, entry.size() - message - 2));
    }
    sink.clear();
    return tails;
  }

  eventlog::MemorySink sink;
  eventlog::Logger log;
  Handler handler;
};

// At the memory bound: one datagram handled by a handler whose bound is exactly what `fill`
// takes at its peak, so that whatever needs more memory than it holds after it is refused.
struct BoundCase {
  std::string name;
  std::vector<std::string> fill;     // from from_a, each answered; they set the bound
  std::vector<std::string> earlier;  // from from_a after them, each answered
  Sender sender;
  std::string payload;
  std::string reply;  // empty: nothing is sent
  std::vector<std::string> entries;
  // After the datagram: cached() of request numbers of client 0.
  std::vector<std::pair<std::int64_t, double>> cached;
};

constexpr double k25Pi = 78.53981633974483;
constexpr double kPi = 3.141592653589793;

// Registrations that fit in the memory that the client list holds from the start.
std::vector<std::string> registrations_in_room() {
  QuietHandler unbounded;
  const std::uint64_t held = unbounded.handler.memory().used();
  std::vector<std::string> registrations;
  for (;;) {
    EXPECT_TRUE(unbounded.handle("conn", address_of(from_a)));
    if (unbounded.handler.memory().used() != held) {
      return registrations;
    }
    registrations.emplace_back("conn");
  }
}

std::vector<BoundCase> bound_cases() {
  const std::string r0 = request(0, 0, 0, 0, 3, 4, "0");
  return {
      {"AConnGetsNoReplyAndNoNumber",
       registrations_in_room(),
       {},
       from_b,
       "conn",
       "",
       {R"("_m":"too many clients", "limit":*)"},
       {}},
      {"ARequestIsAnsweredButNotCached", {"conn"}, {}, from_a, r0, "0,78.539816", {}, {{0, 0}}},
      {"SoItsResendIsComputedAgain",
       {"conn"},
       {r0},
       from_a,
       request(0, 1, 0, 0, 1, 0, "0"),
       "0,3.141593",
       {},
       {{0, 0}}},
      {"AnAnswerCachedBeforeIsKept",
       {"conn", r0},
       {},
       from_a,
       request(0, 1, 0, 0, 1, 0, "0"),
       "0,78.539816",
       {},
       {{0, k25Pi}}},
      {"AnAnswerInRoomAlreadyHeldIsCached",
       {"conn", r0, request(1, 1, 0, 0, 3, 4, "0"), request(2, 2, 0, 0, 3, 4, "0")},
       {},
       from_a,
       request(3, 3, 0, 0, 1, 0, "0"),
       "3,3.141593",
       {},
       {{3, kPi}}},
      {"AnAnswerOutOfOrderIsNotCached",
       {"conn"},
       {},
       from_a,
       request(50, 0, 0, 0, 3, 4, "0"),
       "50,78.539816",
       {},
       {{50, 0}}},
      {"AnAnswerOutOfOrderStaysPutWhenTheListCannotGrow",
       {"conn", request(1, 0, 0, 0, 1, 0, "0")},
       {},
       from_a,
       request(0, 1, 0, 0, 3, 4, "0"),
       "0,78.539816",
       {},
       {{0, 0}, {1, kPi}}},
  };
}

void PrintTo(const BoundCase& c, std::ostream* out) {
  *out << c.name;
}

class HandlerAtTheBound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(HandlerAtTheBound, HandlesOneDatagram) {
  const BoundCase& c = GetParam();
  std::uint64_t bound = 0;
  std::uint64_t held = 0;
  {
    QuietHandler unbounded;
    for (const std::string& payload : c.fill) {
      ASSERT_TRUE(unbounded.handle(payload, address_of(from_a))) << payload;
    }
    bound = unbounded.handler.memory().peak();
    held = unbounded.handler.memory().used();
  }
  QuietHandler at_bound(Limits{bound, 0});
  for (const std::string& payload : c.fill) {
    ASSERT_TRUE(at_bound.handle(payload, address_of(from_a))) << payload;
  }
  ASSERT_EQ(at_bound.handler.memory().used(), held);
  for (const std::string& payload : c.earlier) {
    ASSERT_TRUE(at_bound.handle(payload, address_of(from_a))) << payload;
  }
  const std::int64_t registered = at_bound.handler.registered();
  at_bound.take_entries();

  const Reply reply = at_bound.handle(c.payload, address_of(c.sender)).reply;
  EXPECT_EQ(std::string(reply.payload), c.reply);
  EXPECT_EQ(at_bound.handler.registered(), registered);
  const std::vector<std::string> entries = at_bound.take_entries();
  ASSERT_EQ(entries.size(), c.entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& expected = c.entries[i];
    EXPECT_TRUE(entries[i].starts_with(expected.substr(0, expected.size() - 1))) << entries[i];
  }
  for (const auto& [request_number, area] : c.cached) {
    EXPECT_EQ(at_bound.handler.cached(0, request_number), area) << "request " << request_number;
  }
  EXPECT_LE(at_bound.handler.memory().peak(), bound);
}

std::string bound_case_name(const ::testing::TestParamInfo<BoundCase>& row) {
  return row.param.name;
}

INSTANTIATE_TEST_SUITE_P(Datagrams, HandlerAtTheBound, ::testing::ValuesIn(bound_cases()),
                         bound_case_name);

TEST(HandlerAtTheBound, TooManyClientsNamesTheBound) {
  QuietHandler handler(Limits{std::uint64_t{20'000}, 0});
  std::int64_t registered = 0;
  while (handler.handle("conn", address_of(from_a))) {
    ++registered;
  }
  EXPECT_GT(registered, 100);
  EXPECT_EQ(handler.handler.registered(), registered);
  EXPECT_LE(handler.handler.memory().peak(), 20'000U);
  EXPECT_EQ(handler.take_entries(),
            std::vector<std::string>{R"("_m":"too many clients", "limit":20000)"});
}

// The least bound that the settings take serves one client, its first answer cached; a byte
// less and that answer is not cached. With the registration rate on, its table counts too.
TEST(HandlerAtTheBound, TheLeastBoundServesOneClientAndNoLess) {
  for (const std::uint32_t rate : {0U, kDefaultRegistrationsPerSecond}) {
    SCOPED_TRACE(rate);
    const std::uint64_t least = Clients::least_memory_bound(rate);
    for (const std::uint64_t bound : {least, least - 1}) {
      QuietHandler handler(Limits{bound, rate});
      EXPECT_EQ(std::string(handler.handle("conn", address_of(from_a)).reply.payload), "0");
      EXPECT_EQ(
          std::string(
              handler.handle(request(0, 0, 0, 0, 3, 4, "0"), address_of(from_a)).reply.payload),
          "0,78.539816");
      EXPECT_EQ(handler.handler.cached(0, 0) != 0, bound == least) << bound;
      EXPECT_LE(handler.handler.memory().peak(), bound);
    }
  }
}

Admission::Clock::time_point now_for_test;
Admission::Clock::time_point test_clock() {
  return now_for_test;
}

TEST(HandlerRegistrationRate, PerAddressOnItsClock) {
  now_for_test = Admission::Clock::time_point() + std::chrono::hours(1);
  QuietHandler handler(Limits{std::nullopt, 2}, test_clock);
  EXPECT_EQ(handler.handle("conn", address_of(from_a)).reply.payload, "0");
  EXPECT_EQ(handler.handle("conn", address_of(from_b)).reply.payload, "1");
  EXPECT_FALSE(handler.handle("conn", address_of(from_a)));
  EXPECT_EQ(
      handler.take_entries(),
      std::vector<std::string>{R"("_m":"registration rate exceeded", "client":"127.0.0.1:1000")"});
  EXPECT_EQ(handler.handle("conn", address_of(from_v6)).reply.payload, "2");
  now_for_test += std::chrono::milliseconds(500);
  EXPECT_EQ(handler.handle("conn", address_of(from_b)).reply.payload, "3");
  EXPECT_FALSE(handler.handle("conn", address_of(from_a)));
  EXPECT_EQ(handler.handler.registered(), 4);
}

// A flood of forged requests towards one sender: as many notices as it may register, after
// a burst of as many, per IPv4 address or IPv6 /64; the registrations keep their own buckets.
TEST(HandlerNoticeRate, PerSenderOnItsClock) {
  now_for_test = Admission::Clock::time_point() + std::chrono::hours(1);
  QuietHandler handler(Limits{std::nullopt, 3}, test_clock);
  const auto notices = [&](const char* sender, int requests) {
    int sent = 0;
    for (int i = 0; i < requests; ++i) {
      const Reply reply = handler.handle(request(0, i, 0, 0, 3, 4, "7"), address(sender)).reply;
      EXPECT_TRUE(!reply || reply.kind == Reply::Kind::notice);
      sent += reply ? 1 : 0;
    }
    return sent;
  };
  EXPECT_EQ(notices("192.0.2.1:1", 100), 3);
  EXPECT_EQ(notices("192.0.2.1:2", 100), 0) << "another port of the same address";
  EXPECT_EQ(notices("192.0.2.2:1", 100), 3);
  EXPECT_EQ(notices("[2001:db8::1]:1", 2), 2);
  EXPECT_EQ(notices("[2001:db8::ffff:2]:1", 100), 1) << "the same /64";
  EXPECT_EQ(notices("[2001:db8:0:1::1]:1", 100), 3);
  EXPECT_EQ(handler.handle("conn", address("192.0.2.1:1")).reply.payload, "0");
  now_for_test += std::chrono::milliseconds(334);
  EXPECT_EQ(notices("192.0.2.1:1", 100), 1);
}

std::size_t heap_in_use() {
  const struct mallinfo2 figures = mallinfo2();
  return figures.uordblks + figures.hblkhd;
}

// The account against the allocator's own figures, for the state that a flood of
// registrations and requests leaves: no less, so that the bound holds, and hardly more.
TEST(HandlerMemory, TheAccountHoldsWhatTheStateAllocates) {
  if (CIRCLE_SANITIZED != 0) {
    GTEST_SKIP() << "the sanitizer's allocator";
  }
  QuietHandler handler;
  const net::Address& sender = address_of(from_a);
  // The decoder and the log take their buffers on first use.
  EXPECT_EQ(handler.handle(request(0, 0, 0, 0, 3, 4, "0"), sender).reply.kind, Reply::Kind::notice);
  handler.take_entries();
  const std::size_t heap_before = heap_in_use();
  const std::uint64_t account_before = handler.handler.memory().used();
  for (int i = 0; i < 50'000; ++i) {
    ASSERT_TRUE(handler.handle("conn", sender));
  }
  for (std::int64_t i = 0; i < 100'000; ++i) {
    const std::string client = std::to_string(i % 10);
    ASSERT_TRUE(handler.handle(request(i / 10, i, 0, 0, 3, 4, client), sender));
    ASSERT_TRUE(handler.handle(request(i * 1000 + 7, i + 1, 0, 0, 3, 4, "20"), sender));
  }
  const auto heap = static_cast<double>(heap_in_use() - heap_before);
  const auto account = static_cast<double>(handler.handler.memory().used() - account_before);
  EXPECT_GE(account, heap);
  EXPECT_LE(account, heap * 1.02);
}

TEST(CircleArea, ConvertsDifferencesToNearestDouble) {
  // 2^53 + 1 has no double; it converts to 2^53 (ties to even), not to 2^53 + 2.
  constexpr double two53 = 9007199254740992.0;
  EXPECT_EQ(circle_area({(std::int64_t{1} << 53) + 1, 0}, {0, 0}),
            two53 * two53 * 3.141592653589793);
  EXPECT_EQ(circle_area({kMin, kMin}, {kMin, kMin}), 0);
}

// Each square and the sum is rounded on its own. Here both squares are inexact, so a build that
// fused a square and the sum into one multiply-add would round once instead of twice and answer
// 975413447151665792.000000.
TEST(CircleArea, RoundsEverySquareAndTheSum) {
  std::array<char, protocol::kMaxAnswerChars> out{};
  EXPECT_EQ(protocol::format_answer(0, circle_area({0, 0}, {478230860, 285970257}), out),
            "0,975413447151665536.000000");
}

}  // namespace
}  // namespace circle::server
