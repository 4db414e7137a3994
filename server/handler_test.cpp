#include "server/handler.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "protocol/request.hpp"

namespace circle::server {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

std::chrono::system_clock::time_point fixed_clock() {
  return {};
}
std::string fixed_stack() {
  return "stack";
}

eventlog::Config info_json() {
  eventlog::Config config;
  config.layout = eventlog::Layout::json;
  config.level = eventlog::Level::info;
  config.clock = fixed_clock;
  config.pid = "1";
  config.stack = fixed_stack;
  return config;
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
  Handler handler_{log_};
};

net::Address address(const char* endpoint) {
  return *net::resolve(endpoint);
}

// Request `request_number`, sent with `counter`, for the circle around (cx, cy) through
// (px, py), by the client whose number text is `client`.
std::string request(std::int64_t request_number, std::int64_t counter, std::int64_t cx,
                    std::int64_t cy, std::int64_t px, std::int64_t py, std::string client) {
  const protocol::Data data{request_number, counter, cx, cy, px, py, std::move(client)};
  std::vector<char> out(protocol::encoded_request_bound(data.Client.size()));
  return std::string(*protocol::encode_request(data, out));
}

struct Step {
  const char* what;
  int sender;  // index into the senders below
  std::string payload;
  bool send_fails;
  std::string reply;  // empty: nothing is sent
  // Each entry from the message on; one ending in "*" need only begin with the rest.
  std::vector<std::string> entries;
};

TEST_F(HandlerTest, DatagramsInOrder) {
  const net::Address senders[] = {address("127.0.0.1:1000"), address("127.0.0.1:1001"),
                                  address("[::1]:1002")};
  const std::string decode_failure = R"("_m":"decode message", "error":*)";
  const std::string cut = request(10, 13, -12345678, -12345678, -87654321, -87654321, "0");
  ASSERT_EQ(cut.size(), 129U);

  const Step steps[] = {
      {"first registration", 0, "conn", false, "0", {R"("_m":"new client", "_":0)"}},
      {"second registration", 1, "conn", false, "1", {R"("_m":"new client", "_":1)"}},
      {"a sender registers twice", 0, "conn", false, "2", {R"("_m":"new client", "_":2)"}},
      {"registration with a line feed", 0, "conn\n", false, "", {decode_failure}},
      {"registration in capitals", 0, "CONN", false, "", {decode_failure}},
      {"empty datagram", 0, "", false, "", {decode_failure}},
      {"garbage changes nothing", 0, "{\"Numpackage\":", false, "", {decode_failure}},
      {"the example request",
       0,
       R"({"Numpackage":0,"Globalpackage":0,"Point1x":0,"Point1y":0,"Point2x":3,"Point2y":4,"Client":"0"})",
       false,
       "0,78.539816",
       {R"("_m":"successful interaction to client", "result":78.53981633974483, "client":"127.0.0.1:1000")"}},
      {"the same datagram twice",
       0,
       request(0, 0, 0, 0, 3, 4, "0"),
       false,
       "",
       {R"("_m":"duplicate package", "_":"error")"}},
      {"a re-send is answered from the cache whatever its points",
       0,
       request(0, 1, 1, 1, 1, 1, "0"),
       false,
       "0,78.539816",
       {R"("_m":"successful interaction to client", "result":78.53981633974483, "client":"127.0.0.1:1000")"}},
      {"counter 5",
       0,
       request(1, 5, 0, 0, 1, 0, "0"),
       false,
       "1,3.141593",
       {R"("_m":"successful interaction to client", "result":3.141592653589793, "client":"127.0.0.1:1000")"}},
      {"then counter 3 is a duplicate whatever its request",
       0,
       request(2, 3, 0, 0, 1, 0, "0"),
       false,
       "",
       {R"("_m":"duplicate package", "_":"error")"}},
      {"centre equal to point",
       0,
       request(4, 6, 7, 7, 7, 7, "0"),
       false,
       "4,0.000000",
       {R"("_m":"successful interaction to client", "result":0, "client":"127.0.0.1:1000")"}},
      {"a cached 0 is computed again",
       0,
       request(4, 7, 0, 0, 1, 0, "0"),
       false,
       "4,3.141593",
       {R"("_m":"successful interaction to client", "result":3.141592653589793, "client":"127.0.0.1:1000")"}},
      {"difference wraps to 1",
       0,
       request(2, 8, kMin, 5, kMax, 5, "0"),
       false,
       "2,3.141593",
       {R"("_m":"successful interaction to client", "result":3.141592653589793, "client":"127.0.0.1:1000")"}},
      {"difference wraps to the lowest integer",
       0,
       request(3, 9, kMax, 5, -1, 5, "0"),
       false,
       "3,267257146016241676546777306890156113920.000000",
       {R"("_m":"successful interaction to client", "result":2.6725714601624168e+38, "client":"127.0.0.1:1000")"}},
      {"+1 is client 1",
       1,
       request(0, 0, 0, 0, 3, 4, "+1"),
       false,
       "0,78.539816",
       {R"("_m":"successful interaction to client", "result":78.53981633974483, "client":"127.0.0.1:1001")"}},
      {"01 is client 1",
       1,
       request(0, 1, 0, 0, 1, 0, "01"),
       false,
       "0,78.539816",
       {R"("_m":"successful interaction to client", "result":78.53981633974483, "client":"127.0.0.1:1001")"}},
      {"x is client 0",
       0,
       request(1, 10, 9, 9, 9, 9, "x"),
       false,
       "1,3.141593",
       {R"("_m":"successful interaction to client", "result":3.141592653589793, "client":"127.0.0.1:1000")"}},
      {"1 and a blank is client 0",
       0,
       request(1, 11, 9, 9, 9, 9, "1 "),
       false,
       "1,3.141593",
       {R"("_m":"successful interaction to client", "result":3.141592653589793, "client":"127.0.0.1:1000")"}},
      {"the empty text is client 0, registered from elsewhere",
       1,
       request(1, 99, 0, 0, 3, 4, ""),
       false,
       "",
       {R"("_m":"unknown client", "error":"client 0 is registered from another address", "client":"127.0.0.1:1001")"}},
      {"a client number never given out",
       0,
       request(0, 99, 0, 0, 3, 4, "3"),
       false,
       "",
       {R"("_m":"unknown client", "error":"client 3 is not registered", "client":"127.0.0.1:1000")"}},
      {"a negative client number",
       0,
       request(0, 99, 0, 0, 3, 4, "-1"),
       false,
       "",
       {R"("_m":"unknown client", "error":"client -1 is not registered", "client":"127.0.0.1:1000")"}},
      {"a client number beyond 64 bits",
       0,
       request(0, 99, 0, 0, 3, 4, "99999999999999999999"),
       false,
       "",
       {R"("_m":"unknown client", "error":"client 9223372036854775807 is not registered", "client":"127.0.0.1:1000")"}},
      {"a foreign sender cannot raise a client's counter",
       2,
       request(1, 100, 0, 0, 3, 4, "1"),
       false,
       "",
       {R"("_m":"unknown client", "error":"client 1 is registered from another address", "client":"[::1]:1002")"}},
      {"so the client's own next counter still passes",
       1,
       request(1, 2, 0, 0, 3, 4, "1"),
       false,
       "1,78.539816",
       {R"("_m":"successful interaction to client", "result":78.53981633974483, "client":"127.0.0.1:1001")"}},
      {"client 2 holds its own answers",
       0,
       request(1, 0, 0, 0, 2, 0, "2"),
       false,
       "1,12.566371",
       {R"("_m":"successful interaction to client", "result":12.566370614359172, "client":"127.0.0.1:1000")"}},
      {"a request of 128 bytes is answered",
       0,
       request(5, 12, -12345678, -12345678, -87654321, -87654321, "0"),
       false,
       "5,35634405066682804.000000",
       {R"("_m":"successful interaction to client", "result":3.5634405066682804e+16, "client":"127.0.0.1:1000")"}},
      {"one of 129 bytes arrives cut and is not",
       0,
       cut.substr(0, protocol::kReceiveLimit),
       false,
       "",
       {decode_failure}},
      {"a failed registration reply still uses up its number",
       2,
       "conn",
       true,
       "3",
       {R"("_m":"new client", "_":3)",
        R"("_m":"sending message to client", "error":"send to [::1]:1002 from [::]:6000: Connection refused", "_c":"stack", "client":"[::1]:1002")"}},
      {"the next registration gets the next number",
       2,
       "conn",
       false,
       "4",
       {R"("_m":"new client", "_":4)"}},
      {"a failed answer",
       2,
       request(0, 0, 0, 0, 0, 5, "4"),
       true,
       "0,78.539816",
       {R"("_m":"sending message to client", "error":"send to [::1]:1002 from [::]:6000: Connection refused", "_c":"stack", "client":"[::1]:1002")"}},
      {"keeps its counter and cache entry",
       2,
       request(0, 1, 0, 0, 0, 1, "4"),
       false,
       "0,78.539816",
       {R"("_m":"successful interaction to client", "result":78.53981633974483, "client":"[::1]:1002")"}},
  };

  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const net::Address& sender = senders[step.sender];
    const Reply reply = handler_.handle(step.payload, sender);
    EXPECT_EQ(std::string(reply.payload), step.reply);
    EXPECT_EQ(static_cast<bool>(reply), !step.reply.empty());
    handler_.report(
        reply,
        step.send_fails
            ? Status(Error(ErrorKind::system,
                           "send to [::1]:1002 from [::]:6000: Connection refused", ECONNREFUSED))
            : Status(),
        sender);
    const std::vector<std::string> entries = take_entries();
    ASSERT_EQ(entries.size(), step.entries.size()) << (entries.empty() ? "" : entries.front());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::string& expected = step.entries[i];
      if (expected.ends_with('*')) {
        EXPECT_TRUE(entries[i].starts_with(expected.substr(0, expected.size() - 1))) << entries[i];
      } else {
        EXPECT_EQ(entries[i], expected);
      }
    }
  }
  EXPECT_EQ(handler_.registered(), 5);
  EXPECT_EQ(handler_.highest_counter(0), 12);
  EXPECT_EQ(handler_.highest_counter(1), 2);
  EXPECT_EQ(handler_.highest_counter(3), -1);
  EXPECT_EQ(handler_.highest_counter(5), std::nullopt);
}

TEST_F(HandlerTest, ClientsBeyondAHundredKeepTheirOwnAnswers) {
  const net::Address sender = address("127.0.0.1:1000");
  for (int i = 0; i <= 100; ++i) {
    ASSERT_TRUE(handler_.handle("conn", sender));
  }
  EXPECT_EQ(std::string(handler_.handle(request(1, 0, 0, 0, 1, 0, "0"), sender).payload),
            "1,3.141593");
  EXPECT_EQ(std::string(handler_.handle(request(0, 0, 0, 0, 3, 4, "100"), sender).payload),
            "0,78.539816");
  EXPECT_EQ(handler_.cached(0, 1), 3.141592653589793);
  EXPECT_EQ(handler_.cached(100, 0), 78.53981633974483);
}

TEST_F(HandlerTest, RequestNumbersOutOfOrderKeepTheirAnswers) {
  const net::Address sender = address("127.0.0.1:1000");
  ASSERT_TRUE(handler_.handle("conn", sender));
  std::int64_t counter = 0;
  const auto answer = [&](std::int64_t request_number, std::int64_t px) {
    return std::string(
        handler_.handle(request(request_number, counter++, 0, 0, px, 0, "0"), sender).payload);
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

TEST(CircleArea, ConvertsDifferencesToNearestDouble) {
  // 2^53 + 1 has no double; it converts to 2^53 (ties to even), not to 2^53 + 2.
  constexpr double two53 = 9007199254740992.0;
  EXPECT_EQ(circle_area({(std::int64_t{1} << 53) + 1, 0}, {0, 0}),
            two53 * two53 * 3.141592653589793);
  EXPECT_EQ(circle_area({kMin, kMin}, {kMin, kMin}), 0);
}

}  // namespace
}  // namespace circle::server
