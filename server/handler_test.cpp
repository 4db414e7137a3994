/*
 * Drives a handler with literal datagrams and checks the reply, the refusal and the state left
 * behind, with no socket involved. Two tables hold single-datagram cases, one without a memory
 * bound and one exactly at it; each row gets a fresh worker, is brought to its starting state by
 * earlier datagrams, and then handles the one under test. Sequence tests cover what a single
 * datagram cannot show, such as running cache counts and request numbers out of order. The last
 * tests set limits or a hand-moved clock to check rates, and compare the memory account with the
 * allocator.
 */
#include "server/handler.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "protocol/datagram.hpp"
#include "protocol/request.hpp"
#include "server/metrics.hpp"
#include "server/settings.hpp"
#include "server/state_probe_test.hpp"

namespace circle::server {
namespace {

// The ends of the 64-bit range serve as coordinates whose difference wraps, as request numbers,
// and as the value expected for a client number too large for 64 bits.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// A worker's handler on a state of its own.
class HandlerTest : public ::testing::Test {
 protected:
  // Must be declared before handler_, which is bound to a member of it. GoogleTest builds a new
  // fixture for each test, so client numbers start again at 0 every time.
  LoneWorker worker_;
  Handler& handler_ = worker_.handler;
};

// The endpoint must resolve, since the result is dereferenced at once; the callers pass numeric
// addresses with a port, IPv6 ones in brackets.
net::Address address(const char* endpoint) {
  return *net::resolve(endpoint);
}

// Request `request_number`, sent with `counter`, for the circle around (cx, cy) through
// (px, py), by the client whose number text is `client`.
std::string request(std::int64_t request_number, std::int64_t counter, std::int64_t cx,
                    std::int64_t cy, std::int64_t px, std::int64_t py, std::string client) {
  // The client text is moved into the request first, so the buffer below is sized from data.Client
  // and not from the emptied parameter.
  const protocol::Request data{request_number, counter, cx, cy, px, py, std::move(client)};
  std::vector<char> out(protocol::encoded_request_bound(data.Client.size()));
  // The encoded text is copied into a string of its own before the buffer it was written to goes
  // out of scope.
  return std::string(*protocol::encode_request(data, out));
}

// The senders of the cases below.
enum Sender : std::uint8_t { from_a, from_b, from_v6 };
// The array is indexed by the enumerator, so its order must follow the enum. The first two senders
// share an IP address and differ only in port: the client checks tell them apart, while the
// registration rate counts them together.
const net::Address& address_of(Sender sender) {
  static const net::Address senders[] = {address("127.0.0.1:1000"), address("127.0.0.1:1001"),
                                         address("[::1]:1002")};
  return senders[sender];
}

// A datagram that a case handles before the one it tests; it must be answered.
struct Earlier {
  Sender sender;
  std::string payload;
};

// One datagram handled by a handler set up for it alone, and the outcome it must come to.
struct Case {
  // The rows name their fields with designated initializers, which C++ accepts only in declaration
  // order, so moving a field here means reordering the rows. A field left out keeps its default:
  // sender from_a, no reply, no refusal.
  std::string name;
  std::vector<Sender> clients = {};   // registered first: client number i from clients[i]
  std::vector<Earlier> earlier = {};  // then handled, each answered
  Sender sender = from_a;
  std::string payload;
  std::string reply = {};  // the datagram sent back; empty: nothing is sent
  Refusal::Kind refusal = Refusal::Kind::none;
  std::int64_t named = 0;     // unknown_client: the client number the request names
  bool other_sender = false;  // unknown_client: that number is given out, to another address
  double area = 0;            // an answer's area, exactly
  // After the datagram: highest_counter() of some client numbers.
  std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> counters = {};
};

// A 128-byte request, and one with a longer request number.
const std::string kLongest = request(5, 12, -12345678, -12345678, -87654321, -87654321, "0");
// Request number 10 is one digit longer than 5, while counters 12 and 13 have equal length, so
// this comes to 129 bytes against 128. Cutting it to the limit drops just its last character.
const std::string kTooLong = request(10, 13, -12345678, -12345678, -87654321, -87654321, "0");

// Expected areas follow from the squared distance: (0, 0) to (3, 4) gives 9 + 16 = 25, and 25
// times pi is 78.539816 in the reply. Differences wrap in 64 bits: the lowest and highest integers
// lie 1 apart, giving pi, while the highest integer and -1 differ by 2^63, which wraps to the
// lowest integer, whose square 2^126 times pi is about 2.67e38. In the counters, -1 stands for a
// client with no accepted request yet, so counter 0 still passes, and nullopt for a number not
// given out.
std::vector<Case> cases() {
  // Client 0 belongs to from_a and client 1 to from_b, so a client text read as the wrong number
  // shows up as an unknown client.
  const std::vector<Sender> a_and_b = {from_a, from_b};
  // Clients 0 and 2 both belong to from_a, which shows that one address can hold several clients
  // with separate counters and answers.
  const std::vector<Sender> three = {from_a, from_b, from_a};
  return {
      {.name = "FirstRegistration", .payload = "conn", .reply = "0", .counters = {{0, -1}}},
      {.name = "SecondRegistration",
       .clients = {from_a},
       .sender = from_b,
       .payload = "conn",
       .reply = "1",
       .counters = {{1, -1}}},
      {.name = "ASenderRegistersTwice",
       .clients = a_and_b,
       .payload = "conn",
       .reply = "2",
       .counters = {{0, -1}, {2, -1}}},
      {.name = "RegistrationWithALineFeed",
       .clients = {from_a},
       .payload = "conn\n",
       .refusal = Refusal::Kind::undecodable,
       .counters = {{0, -1}, {1, std::nullopt}}},
      {.name = "RegistrationInCapitals",
       .clients = {from_a},
       .payload = "CONN",
       .refusal = Refusal::Kind::undecodable,
       .counters = {{0, -1}, {1, std::nullopt}}},
      {.name = "EmptyDatagram",
       .clients = {from_a},
       .payload = "",
       .refusal = Refusal::Kind::undecodable,
       .counters = {{0, -1}}},
      {.name = "GarbageChangesNothing",
       .clients = {from_a},
       .payload = "{\"Numpackage\":",
       .refusal = Refusal::Kind::undecodable,
       .counters = {{0, -1}}},
      {.name = "TheExampleRequest",
       .clients = {from_a},
       .payload =
           R"({"Numpackage":0,"Globalpackage":0,"Point1x":0,"Point1y":0,"Point2x":3,"Point2y":4,"Client":"0"})",
       .reply = "0,78.539816",
       .area = 78.53981633974483,
       .counters = {{0, 0}}},
      {.name = "TheSameDatagramTwice",
       .clients = {from_a},
       .earlier = {{from_a, request(0, 0, 0, 0, 3, 4, "0")}},
       .payload = request(0, 0, 0, 0, 3, 4, "0"),
       .refusal = Refusal::Kind::duplicate,
       .counters = {{0, 0}}},
      {.name = "AResendIsAnsweredFromTheCacheWhateverItsPoints",
       .clients = {from_a},
       .earlier = {{from_a, request(0, 0, 0, 0, 3, 4, "0")}},
       .payload = request(0, 1, 1, 1, 1, 1, "0"),
       .reply = "0,78.539816",
       .area = 78.53981633974483,
       .counters = {{0, 1}}},
      {.name = "AnyHigherCounterIsAccepted",
       .clients = {from_a},
       .payload = request(1, 5, 0, 0, 1, 0, "0"),
       .reply = "1,3.141593",
       .area = 3.141592653589793,
       .counters = {{0, 5}}},
      {.name = "ALowerCounterIsADuplicateWhateverItsRequest",
       .clients = {from_a},
       .earlier = {{from_a, request(1, 5, 0, 0, 1, 0, "0")}},
       .payload = request(2, 3, 0, 0, 1, 0, "0"),
       .refusal = Refusal::Kind::duplicate,
       .counters = {{0, 5}}},
      {.name = "CentreEqualToPoint",
       .clients = {from_a},
       .payload = request(4, 6, 7, 7, 7, 7, "0"),
       .reply = "4,0.000000",
       .area = 0,
       .counters = {{0, 6}}},
      {.name = "ACachedZeroIsComputedAgain",
       .clients = {from_a},
       .earlier = {{from_a, request(4, 6, 7, 7, 7, 7, "0")}},
       .payload = request(4, 7, 0, 0, 1, 0, "0"),
       .reply = "4,3.141593",
       .area = 3.141592653589793,
       .counters = {{0, 7}}},
      {.name = "DifferenceWrapsToOne",
       .clients = {from_a},
       .payload = request(2, 8, kMin, 5, kMax, 5, "0"),
       .reply = "2,3.141593",
       .area = 3.141592653589793,
       .counters = {{0, 8}}},
      {.name = "DifferenceWrapsToTheLowestInteger",
       .clients = {from_a},
       .payload = request(3, 9, kMax, 5, -1, 5, "0"),
       .reply = "3,267257146016241676546777306890156113920.000000",
       .area = 2.6725714601624168e+38,
       .counters = {{0, 9}}},
      // Client 0 is registered from another sender, so reading these texts as 0 would fail.
      {.name = "PlusOneIsClientOne",
       .clients = a_and_b,
       .sender = from_b,
       .payload = request(0, 0, 0, 0, 3, 4, "+1"),
       .reply = "0,78.539816",
       .area = 78.53981633974483,
       .counters = {{0, -1}, {1, 0}}},
      {.name = "ZeroOneIsClientOne",
       .clients = a_and_b,
       .earlier = {{from_b, request(0, 0, 0, 0, 3, 4, "+1")}},
       .sender = from_b,
       .payload = request(0, 1, 0, 0, 1, 0, "01"),
       .reply = "0,78.539816",
       .area = 78.53981633974483,
       .counters = {{0, -1}, {1, 1}}},
      // Client 1 is registered from another sender, so reading these texts as 1 would fail;
      // the answer comes from client 0's cache, which equal points would not give.
      {.name = "XIsClientZero",
       .clients = a_and_b,
       .earlier = {{from_a, request(1, 5, 0, 0, 1, 0, "0")}},
       .payload = request(1, 10, 9, 9, 9, 9, "x"),
       .reply = "1,3.141593",
       .area = 3.141592653589793,
       .counters = {{0, 10}, {1, -1}}},
      {.name = "OneAndABlankIsClientZero",
       .clients = a_and_b,
       .earlier = {{from_a, request(1, 5, 0, 0, 1, 0, "0")}},
       .payload = request(1, 11, 9, 9, 9, 9, "1 "),
       .reply = "1,3.141593",
       .area = 3.141592653589793,
       .counters = {{0, 11}, {1, -1}}},
      {.name = "TheEmptyTextIsClientZeroRegisteredFromElsewhere",
       .clients = a_and_b,
       .sender = from_b,
       .payload = request(1, 99, 0, 0, 3, 4, ""),
       .reply = "-1,unknown client ",
       .refusal = Refusal::Kind::unknown_client,
       .other_sender = true,
       .counters = {{0, -1}, {1, -1}}},
      {.name = "AClientNumberNeverGivenOut",
       .clients = three,
       .payload = request(0, 99, 0, 0, 3, 4, "3"),
       .reply = "-1,unknown client 3",
       .refusal = Refusal::Kind::unknown_client,
       .named = 3,
       .counters = {{0, -1}, {3, std::nullopt}}},
      {.name = "ANegativeClientNumber",
       .clients = three,
       .payload = request(0, 99, 0, 0, 3, 4, "-1"),
       .reply = "-1,unknown client -1",
       .refusal = Refusal::Kind::unknown_client,
       .named = -1,
       .counters = {{-1, std::nullopt}, {0, -1}}},
      {.name = "AClientNumberBeyond64Bits",
       .clients = three,
       .payload = request(0, 99, 0, 0, 3, 4, "99999999999999999999"),
       .reply = "-1,unknown client 99999999999999999999",
       .refusal = Refusal::Kind::unknown_client,
       .named = kMax,
       .counters = {{0, -1}}},
      {.name = "AForeignSenderCannotRaiseAClientsCounter",
       .clients = a_and_b,
       .earlier = {{from_b, request(0, 1, 0, 0, 3, 4, "1")}},
       .sender = from_v6,
       .payload = request(1, 100, 0, 0, 3, 4, "1"),
       .reply = "-1,unknown client 1",
       .refusal = Refusal::Kind::unknown_client,
       .named = 1,
       .other_sender = true,
       .counters = {{1, 1}}},
      {.name = "ANoticeNamesTheClientTextAsTheRequestCarriedIt",
       .clients = {from_a},
       .sender = from_b,
       .payload = request(0, 1, 0, 0, 3, 4, "+00"),
       .reply = "-1,unknown client +00",
       .refusal = Refusal::Kind::unknown_client,
       .other_sender = true,
       .counters = {{0, -1}}},
      {.name = "ANoticeIsCutToTheReceiveLimit",
       .payload = request(0, 1, 0, 0, 3, 4, std::string(200, '7')),
       .reply = "-1,unknown client " + std::string(110, '7'),
       .refusal = Refusal::Kind::unknown_client,
       .named = kMax},
      {.name = "SoTheClientsOwnNextCounterStillPasses",
       .clients = a_and_b,
       .earlier = {{from_b, request(0, 1, 0, 0, 3, 4, "1")}},
       .sender = from_b,
       .payload = request(1, 2, 0, 0, 3, 4, "1"),
       .reply = "1,78.539816",
       .area = 78.53981633974483,
       .counters = {{1, 2}}},
      {.name = "ClientTwoHoldsItsOwnAnswers",
       .clients = three,
       .earlier = {{from_a, request(1, 5, 0, 0, 1, 0, "0")}},
       .payload = request(1, 0, 0, 0, 2, 0, "2"),
       .reply = "1,12.566371",
       .area = 12.566370614359172,
       .counters = {{0, 5}, {2, 0}}},
      {.name = "ARequestOf128BytesIsAnswered",
       .clients = {from_a},
       .payload = kLongest,
       .reply = "5,35634405066682804.000000",
       .area = 3.5634405066682804e+16,
       .counters = {{0, 12}}},
      {.name = "OneOf129BytesArrivesCutAndIsNot",
       .clients = {from_a},
       .earlier = {{from_a, kLongest}},
       .payload = kTooLong.substr(0, protocol::kReceiveLimit),
       .refusal = Refusal::Kind::undecodable,
       .counters = {{0, 12}}},
      // Whatever becomes of a reply's send, the state is what the handling left: the loop
      // sends, and fails sends in loop_test.cpp.
      {.name = "AnIPv6SenderRegisters",
       .clients = three,
       .sender = from_v6,
       .payload = "conn",
       .reply = "3",
       .counters = {{3, -1}, {4, std::nullopt}}},
      {.name = "TheNextRegistrationGetsTheNextNumber",
       .clients = three,
       .earlier = {{from_v6, "conn"}},
       .sender = from_v6,
       .payload = "conn",
       .reply = "4",
       .counters = {{3, -1}, {4, -1}, {5, std::nullopt}}},
      {.name = "AnIPv6ClientIsAnswered",
       .clients = {from_a, from_v6},
       .sender = from_v6,
       .payload = request(0, 0, 0, 0, 0, 5, "1"),
       .reply = "0,78.539816",
       .area = 78.53981633974483,
       .counters = {{1, 0}}},
      {.name = "KeepsItsCounterAndCacheEntry",
       .clients = {from_a, from_v6},
       .earlier = {{from_v6, request(0, 0, 0, 0, 0, 5, "1")}},
       .sender = from_v6,
       .payload = request(0, 1, 0, 0, 0, 1, "1"),
       .reply = "0,78.539816",
       .area = 78.53981633974483,
       .counters = {{1, 1}}},
  };
}

// gtest names a failing case by this rather than by its bytes.
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

// Joins the fixture to the parameter interface, so that every row runs on a worker that no other
// row has touched.
class HandlerCase : public HandlerTest, public ::testing::WithParamInterface<Case> {};

TEST_P(HandlerCase, HandlesOneDatagram) {
  const Case& c = GetParam();
  // Numbers are given out in order of registration, so a failure here has to stop the case: the
  // client numbers in the row would no longer match their senders.
  for (const Sender sender : c.clients) {
    ASSERT_TRUE(handler_.handle("conn", address_of(sender)));
  }
  for (const Earlier& earlier : c.earlier) {
    ASSERT_TRUE(handler_.handle(earlier.payload, address_of(earlier.sender)))
        << "set-up datagram not answered: " << earlier.payload;
  }
  // Read after the set-up datagrams, some of which register clients themselves, so that only the
  // effect of the datagram under test is measured.
  const std::int64_t registered_before = worker_.registered();

  const Outcome outcome = handler_.handle(c.payload, address_of(c.sender));
  const Reply& reply = outcome.reply;
  EXPECT_EQ(std::string(reply.payload), c.reply);
  EXPECT_EQ(static_cast<bool>(reply), !c.reply.empty());
  // A refusal, or a reply; both only for a request of an unknown client, told so by a notice.
  EXPECT_EQ(outcome.refusal.kind, c.refusal);
  EXPECT_EQ(reply.kind == Reply::Kind::notice, c.refusal == Refusal::Kind::unknown_client);
  // Only an undecodable datagram carries an error with its refusal; the other kinds are told by
  // the kind alone.
  EXPECT_EQ(outcome.refusal.failure.has_value(), c.refusal == Refusal::Kind::undecodable);
  if (c.refusal == Refusal::Kind::unknown_client) {
    EXPECT_EQ(outcome.refusal.client_number, c.named);
    EXPECT_EQ(outcome.refusal.other_sender, c.other_sender);
  }
  // The reply text holds just six decimals, so the full double is compared here as well, without
  // tolerance.
  if (reply.kind == Reply::Kind::answer) {
    EXPECT_EQ(reply.area, c.area);
  }
  const bool registered = reply.kind == Reply::Kind::registration;
  // Client numbers run from 0 without gaps, so a new client's number equals the count before it:
  // with two clients registered, the next one is number 2.
  if (registered) {
    EXPECT_EQ(reply.client_number, registered_before);
  }
  EXPECT_EQ(worker_.registered(), registered_before + (registered ? 1 : 0));
  // Looks into the state itself, since a refused datagram that had raised a counter would not show
  // in its own reply.
  for (const auto& [client_number, counter] : c.counters) {
    EXPECT_EQ(worker_.highest_counter(client_number), counter) << "client " << client_number;
  }
}

// GoogleTest builds the test name from this, so each name in the table must be unique and made of
// letters, digits and underscores.
std::string case_name(const ::testing::TestParamInfo<Case>& row) {
  return row.param.name;
}

INSTANTIATE_TEST_SUITE_P(Datagrams, HandlerCase, ::testing::ValuesIn(cases()), case_name);

// Guards the two request texts that the boundary cases rest on: if the encoding grew or shrank by
// a byte, those cases could still pass without testing the limit.
TEST(HandlerFixture, RequestLengthsAroundTheReceiveLimit) {
  EXPECT_EQ(kLongest.size(), protocol::kReceiveLimit);
  EXPECT_EQ(kTooLong.size(), protocol::kReceiveLimit + 1);
}

// What became of each datagram, in order, and the answers cached after it: the counts that
// the metrics show.
TEST_F(HandlerTest, EachDatagramSaysWhatBecameOfItAndWhetherItsAnswerIsNowCached) {
  // The rows share one handler and build on each other, so their order matters. The counters of
  // client 0 rise from row to row, except in the row meant as a duplicate; the request from from_b
  // with counter 2 is refused and so does not raise the counter.
  const struct {
    Sender sender;
    std::string payload;
    std::optional<Fate> fate;
    // The running total after the row, not the row's own share.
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
    // Adds up the flag as a metrics reader would. For example, the fourth request number to be
    // cached brings the total to 4, and a later answer from the cache leaves it alone.
    cached += outcome.reply.newly_cached ? 1 : 0;
    EXPECT_EQ(cached, step.cached) << step.payload;
  }
}

TEST_F(HandlerTest, ClientsBeyondAHundredKeepTheirOwnAnswers) {
  const net::Address sender = address("127.0.0.1:1000");
  // The bound is inclusive: 101 registrations, so that the last client is number 100, a number of
  // three digits.
  for (int i = 0; i <= 100; ++i) {
    ASSERT_TRUE(handler_.handle("conn", sender));
  }
  // The two clients use different request numbers and radii, so an answer stored under the wrong
  // client or number would give another text here or another value in the probes below.
  EXPECT_EQ(std::string(handler_.handle(request(1, 0, 0, 0, 1, 0, "0"), sender).reply.payload),
            "1,3.141593");
  EXPECT_EQ(std::string(handler_.handle(request(0, 0, 0, 0, 3, 4, "100"), sender).reply.payload),
            "0,78.539816");
  // Reads the stored values directly, because a right reply alone does not prove that the answer
  // was cached.
  EXPECT_EQ(worker_.cached(0, 1), 3.141592653589793);
  EXPECT_EQ(worker_.cached(100, 0), 78.53981633974483);
}

TEST_F(HandlerTest, RequestNumbersOutOfOrderKeepTheirAnswers) {
  const net::Address sender = address("127.0.0.1:1000");
  ASSERT_TRUE(handler_.handle("conn", sender));
  std::int64_t counter = 0;
  // Each call takes the next counter, so that none is refused as a duplicate and the request
  // number alone decides the result. The point lies px from the centre, so px 1 gives pi and px 2
  // gives 12.566371; asking again with the other px tells a cached answer from a computed one.
  const auto answer = [&](std::int64_t request_number, std::int64_t px) {
    return std::string(handler_.handle(request(request_number, counter++, 0, 0, px, 0, "0"), sender)
                           .reply.payload);
  };
  EXPECT_EQ(answer(2, 1), "2,3.141593");
  // Negative numbers and the highest integer are ordinary request numbers, though they can never
  // join a run that counts up from 0.
  EXPECT_EQ(answer(-1, 2), "-1,12.566371");
  EXPECT_EQ(answer(kMax, 1), "9223372036854775807,3.141593");
  EXPECT_EQ(answer(0, 2), "0,12.566371");
  EXPECT_EQ(answer(1, 2), "1,12.566371");
  // Request 2 was answered before the requests below it; its answer stays.
  EXPECT_EQ(answer(2, 2), "2,3.141593");
  // Request 3 is new here, so the answer follows px 2; the two repeats after it ask with a changed
  // px and must still get their first answers.
  EXPECT_EQ(answer(3, 2), "3,12.566371");
  EXPECT_EQ(answer(-1, 1), "-1,12.566371");
  EXPECT_EQ(answer(kMax, 2), "9223372036854775807,3.141593");
  // The probe gives 0 where nothing is stored: for numbers not asked, including the lowest
  // integer, and for a client that was not registered.
  EXPECT_EQ(worker_.cached(0, 4), 0);
  EXPECT_EQ(worker_.cached(0, kMin), 0);
  EXPECT_EQ(worker_.cached(7, 0), 0);
}

// At the memory bound: one datagram handled by a handler whose bound is exactly what `fill`
// takes at its peak, so that whatever needs more memory than it holds after it is refused.
struct BoundCase {
  // The rows of this table are positional, so the fields must keep this order. No row needs a
  // sender for its set-up, since that comes from from_a throughout.
  std::string name;
  std::vector<std::string> fill;     // from from_a, each answered; they set the bound
  std::vector<std::string> earlier;  // from from_a after them, each answered
  Sender sender;
  std::string payload;
  std::string reply;  // empty: nothing is sent
  Refusal::Kind refusal;
  // After the datagram: cached() of request numbers of client 0.
  std::vector<std::pair<std::int64_t, double>> cached;
};

// The areas for squared distances 25 and 1, written out in full because the cached values are
// compared exactly.
constexpr double k25Pi = 78.53981633974483;
constexpr double kPi = 3.141592653589793;

// Registrations that fit in the memory that the client list holds from the start.
std::vector<std::string> registrations_in_room() {
  // Registers clients until the account moves, and returns only the registrations before that one:
  // if the third made it grow, the list holds two. Replayed as a fill, they use up the room, so
  // that the next registration would need more memory.
  LoneWorker unbounded;
  const std::uint64_t held = unbounded.memory().used();
  std::vector<std::string> registrations;
  for (;;) {
    // EXPECT and not ASSERT, because a failed ASSERT returns without a value and so fits only in a
    // void function.
    EXPECT_TRUE(unbounded.handler.handle("conn", address_of(from_a)));
    if (unbounded.memory().used() != held) {
      return registrations;
    }
    registrations.emplace_back("conn");
  }
}

// What the fill contains decides what still fits. After a lone "conn" there is no room for a first
// answer, so r0 is answered but its cached value reads 0, and a resend with another point is
// computed afresh. With r0 in the fill its storage is part of the bound, and the resend gets the
// old area. In the last row request 1 is already held out of order when request 0 finds no room;
// request 1 must survive that.
std::vector<BoundCase> bound_cases() {
  const std::string r0 = request(0, 0, 0, 0, 3, 4, "0");
  return {
      {"AConnGetsNoReplyAndNoNumber",
       registrations_in_room(),
       {},
       from_b,
       "conn",
       "",
       Refusal::Kind::too_many_clients,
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

// Not built on HandlerTest, whose worker has default limits: here the worker can be made only once
// its bound is known.
class HandlerAtTheBound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(HandlerAtTheBound, HandlesOneDatagram) {
  const BoundCase& c = GetParam();
  // The fill is run twice, first without a bound to measure what it takes, then on a worker
  // limited to that figure. The inner block ends the first worker before the second one starts.
  std::uint64_t bound = 0;
  std::uint64_t held = 0;
  {
    LoneWorker unbounded;
    for (const std::string& payload : c.fill) {
      ASSERT_TRUE(unbounded.handler.handle(payload, address_of(from_a))) << payload;
    }
    // The peak and not the final use: it can be higher if growing a store holds the old and the
    // new block at once, and a bound below it would refuse part of the fill.
    bound = unbounded.memory().peak();
    held = unbounded.memory().used();
  }
  // The second limit is the registration rate; 0 turns it off, so that only memory can cause a
  // refusal.
  LoneWorker at_bound(Limits{bound, 0});
  for (const std::string& payload : c.fill) {
    ASSERT_TRUE(at_bound.handler.handle(payload, address_of(from_a))) << payload;
  }
  // Proves that the bounded worker stored everything the unbounded one did. An answer left
  // uncached would still pass the assertions above, but would leave room that the case counts on
  // being taken.
  ASSERT_EQ(at_bound.memory().used(), held);
  for (const std::string& payload : c.earlier) {
    ASSERT_TRUE(at_bound.handler.handle(payload, address_of(from_a))) << payload;
  }
  // No row of this table may add a client: the one "conn" is refused, and the other datagrams are
  // requests.
  const std::int64_t registered = at_bound.registered();

  const Outcome outcome = at_bound.handler.handle(c.payload, address_of(c.sender));
  EXPECT_EQ(std::string(outcome.reply.payload), c.reply);
  EXPECT_EQ(at_bound.registered(), registered);
  EXPECT_EQ(outcome.refusal.kind, c.refusal);
  if (c.refusal == Refusal::Kind::too_many_clients) {
    EXPECT_EQ(outcome.refusal.limit, bound);
  }
  for (const auto& [request_number, area] : c.cached) {
    EXPECT_EQ(at_bound.cached(0, request_number), area) << "request " << request_number;
  }
  // The peak covers the set-up too, so going over the bound even for a moment during growth fails
  // the case.
  EXPECT_LE(at_bound.memory().peak(), bound);
}

std::string bound_case_name(const ::testing::TestParamInfo<BoundCase>& row) {
  return row.param.name;
}

// The rows run under the prefix Datagrams/, which keeps them apart from the plain tests below that
// use the same suite name.
INSTANTIATE_TEST_SUITE_P(Datagrams, HandlerAtTheBound, ::testing::ValuesIn(bound_cases()),
                         bound_case_name);

TEST(HandlerAtTheBound, TooManyClientsNamesTheBound) {
  LoneWorker worker(Limits{std::uint64_t{20'000}, 0});
  std::int64_t registered = 0;
  Outcome outcome;
  // The assignment is meant: the loop ends at the first registration that gets no reply, and
  // outcome then still holds that refusal for the checks below.
  while ((outcome = worker.handler.handle("conn", address_of(from_a)))) {
    EXPECT_FALSE(outcome.refusal);
    ++registered;
  }
  // Keeps the test from passing on a bound so tight that hardly any client fits.
  EXPECT_GT(registered, 100);
  EXPECT_EQ(worker.registered(), registered);
  EXPECT_LE(worker.memory().peak(), 20'000U);
  EXPECT_EQ(outcome.refusal.kind, Refusal::Kind::too_many_clients);
  EXPECT_EQ(outcome.refusal.limit, 20'000U);
}

// The least bound that the settings take serves one client, its first answer cached; a byte
// less and that answer is not cached. With the registration rate on, its table counts too.
TEST(HandlerAtTheBound, TheLeastBoundServesOneClientAndNoLess) {
  for (const std::uint32_t rate : {0U, kDefaultRegistrationsPerSecond}) {
    SCOPED_TRACE(rate);
    const std::uint64_t least = SharedState::least_memory_bound(rate);
    // The two sides of the boundary. Both must register the client and answer its request; they
    // may differ only in whether the answer is kept.
    for (const std::uint64_t bound : {least, least - 1}) {
      LoneWorker worker(Limits{bound, rate});
      EXPECT_EQ(std::string(worker.handler.handle("conn", address_of(from_a)).reply.payload), "0");
      EXPECT_EQ(
          std::string(worker.handler.handle(request(0, 0, 0, 0, 3, 4, "0"), address_of(from_a))
                          .reply.payload),
          "0,78.539816");
      // Zero can stand for "not cached" here because the area asked for is not zero.
      EXPECT_EQ(worker.cached(0, 0) != 0, bound == least) << bound;
      EXPECT_LE(worker.memory().peak(), bound);
    }
  }
}

// Time for the handlers below stands still until a test moves it, so the rates come out the same
// on a slow machine. It is a global because test_clock takes no arguments, and each test sets it
// before making its worker.
Admission::Clock::time_point now_for_test;
Admission::Clock::time_point test_clock() {
  return now_for_test;
}

// At 2 per second, from_a and from_b use up the burst of their shared address, and the third
// attempt is refused; from_v6 draws on a bucket of its own. Half a second brings back one
// registration, which from_b takes, leaving none for from_a. Four succeed in all, and the refused
// ones use up no number.
TEST(HandlerRegistrationRate, PerAddressOnItsClock) {
  now_for_test = Admission::Clock::time_point() + std::chrono::hours(1);
  LoneWorker worker(Limits{std::nullopt, 2}, test_clock);
  EXPECT_EQ(worker.handler.handle("conn", address_of(from_a)).reply.payload, "0");
  EXPECT_EQ(worker.handler.handle("conn", address_of(from_b)).reply.payload, "1");
  EXPECT_EQ(worker.handler.handle("conn", address_of(from_a)).refusal.kind,
            Refusal::Kind::registration_rate);
  EXPECT_EQ(worker.handler.handle("conn", address_of(from_v6)).reply.payload, "2");
  now_for_test += std::chrono::milliseconds(500);
  EXPECT_EQ(worker.handler.handle("conn", address_of(from_b)).reply.payload, "3");
  EXPECT_FALSE(worker.handler.handle("conn", address_of(from_a)));
  EXPECT_EQ(worker.registered(), 4);
}

// A flood of forged requests towards one sender: as many notices as it may register, after
// a burst of as many, per IPv4 address or IPv6 /64; the registrations keep their own buckets.
TEST(HandlerNoticeRate, PerSenderOnItsClock) {
  now_for_test = Admission::Clock::time_point() + std::chrono::hours(1);
  LoneWorker worker(Limits{std::nullopt, 3}, test_clock);
  // Client 7 does not exist, so each request earns a notice or, over the rate, nothing. Returns
  // how many notices were sent.
  const auto notices = [&](const char* sender, int requests) {
    int sent = 0;
    for (int i = 0; i < requests; ++i) {
      const Reply reply =
          worker.handler.handle(request(0, i, 0, 0, 3, 4, "7"), address(sender)).reply;
      EXPECT_TRUE(!reply || reply.kind == Reply::Kind::notice);
      sent += reply ? 1 : 0;
    }
    return sent;
  };
  EXPECT_EQ(notices("192.0.2.1:1", 100), 3);
  EXPECT_EQ(notices("192.0.2.1:2", 100), 0) << "another port of the same address";
  EXPECT_EQ(notices("192.0.2.2:1", 100), 3);
  // Two notices go to this address and the third of the burst to its neighbour below, which shows
  // that both draw on one bucket; the next address differs in the fourth group, so it has a full
  // burst.
  EXPECT_EQ(notices("[2001:db8::1]:1", 2), 2);
  EXPECT_EQ(notices("[2001:db8::ffff:2]:1", 100), 1) << "the same /64";
  EXPECT_EQ(notices("[2001:db8:0:1::1]:1", 100), 3);
  // The notice bucket of this address is empty, yet its registration passes, and as the first one
  // it gets number 0.
  EXPECT_EQ(worker.handler.handle("conn", address("192.0.2.1:1")).reply.payload, "0");
  // At 3 per second one notice comes back after 333.3 ms, so 334 ms is just enough for one and far
  // too little for two.
  now_for_test += std::chrono::milliseconds(334);
  EXPECT_EQ(notices("192.0.2.1:1", 100), 1);
}

// Adds the blocks handed out from the heap and those mapped on their own, since glibc maps large
// blocks separately. The figure covers the whole process, so only differences between two readings
// mean anything.
std::size_t heap_in_use() {
  const struct mallinfo2 figures = mallinfo2();
  return figures.uordblks + figures.hblkhd;
}

// The account against the allocator's own figures, for the state that a flood of
// registrations and requests leaves: no less, so that the bound holds, and hardly more.
TEST(HandlerMemory, TheAccountHoldsWhatTheStateAllocates) {
  // A sanitizer replaces malloc, so mallinfo2() would not see what the state allocates.
  if (CIRCLE_SANITIZED != 0) {
    GTEST_SKIP() << "the sanitizer's allocator";
  }
  LoneWorker worker;
  const net::Address& sender = address_of(from_a);
  // The decoder takes its buffers, and the notice buckets their table, on first use.
  EXPECT_EQ(worker.handler.handle(request(0, 0, 0, 0, 3, 4, "0"), sender).reply.kind,
            Reply::Kind::notice);
  // Both baselines are read after that first request, so that buffers made once per worker do not
  // count as growth of the state.
  const std::size_t heap_before = heap_in_use();
  const std::uint64_t account_before = worker.memory().used();
  for (int i = 0; i < 50'000; ++i) {
    ASSERT_TRUE(worker.handler.handle("conn", sender));
  }
  // Fills both ways of storing answers. Clients 0 to 9 take turns, each getting request numbers 0,
  // 1, 2 and so on in order: i = 23 is request 2 of client 3. Client 20 gets 7, 1007, 2007, which
  // never form a run. Counters follow i, so they rise for every client and no request is a
  // duplicate.
  for (std::int64_t i = 0; i < 100'000; ++i) {
    const std::string client = std::to_string(i % 10);
    ASSERT_TRUE(worker.handler.handle(request(i / 10, i, 0, 0, 3, 4, client), sender));
    ASSERT_TRUE(worker.handler.handle(request(i * 1000 + 7, i + 1, 0, 0, 3, 4, "20"), sender));
  }
  const auto heap = static_cast<double>(heap_in_use() - heap_before);
  const auto account = static_cast<double>(worker.memory().used() - account_before);
  // An account below the heap's growth would let the state pass its bound unnoticed; one more than
  // 2 percent above it would refuse clients while memory was still free.
  EXPECT_GE(account, heap);
  EXPECT_LE(account, heap * 1.02);
}

}  // namespace
}  // namespace circle::server
