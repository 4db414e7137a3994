/*
 * Drives a live endpoint over loopback sockets and checks what its clients see: health, paths and
 * methods, IPv4 beside IPv6, both connection limits, stopping and a failed listen. Each test gets
 * an endpoint on a free port from open_on, then either sends whole requests through http_exchange
 * or holds raw sockets open to use up a limit. The endpoint reads the counters through a pointer,
 * so a test declares them before it and they are destroyed after it.
 */
#include "server/metrics_endpoint.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "net/net.hpp"

namespace circle::server {
namespace {

// What the endpoint at `address` answers to `request`, up to its close; empty when it
// cannot be reached.
std::string http_exchange(const net::Address& address, const std::string& request) {
  const int connection = ::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connection < 0) {
    return {};
  }
  // connect wants the length of the family's own structure, so it follows the address as the
  // socket's family does.
  const socklen_t size = address.family() == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  std::string answer;
  // MSG_NOSIGNAL turns a send to a closed peer into an error; without it SIGPIPE would end the
  // whole test program. A short send counts as a failure and leaves the answer empty.
  if (::connect(connection, address.data(), size) == 0 &&
      ::send(connection, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    std::array<char, 4096> chunk{};
    // Ends on 0, the peer's close, or on -1, an error. No timeout is set, so a request that leaves
    // the connection open returns only once the endpoint closes it.
    for (ssize_t got = 0; (got = ::recv(connection, chunk.data(), chunk.size(), 0)) > 0;) {
      answer.append(chunk.data(), static_cast<std::size_t>(got));
    }
  }
  (void)::close(connection);
  return answer;
}

// "Connection: close" has the endpoint end the connection after its answer, so http_exchange need
// not wait out the idle limit.
std::string get(const net::Address& address, const std::string& path) {
  return http_exchange(address,
                       "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
}

// The status line of an answer.
std::string status(const std::string& answer) {
  // Without a line end, find gives npos and substr the whole text, so the empty answer of an
  // unreachable endpoint gives an empty status.
  return answer.substr(0, answer.find("\r\n"));
}

// The endpoint on a free port of `host` with `limits`, and the address to reach it at.
struct Opened {
  // Null when the endpoint could not be opened; each test checks it before going on.
  std::unique_ptr<MetricsEndpoint> endpoint;
  net::Address address;
};

// `host` and `reach` differ for a wildcard: "[::]" can be listened on, but a client connects to
// "[::1]". The port is known only after opening, so the address to reach is built last.
Opened open_on(const std::string& host, const std::string& reach, const WorkerCounters& worker,
               const EndpointLimits& limits = {}) {
  auto opened =
      MetricsEndpoint::open(*net::parse_address(host + ":0"),
                            {{{&worker}, nullptr, nullptr}, nullptr, nullptr, {}}, limits);
  // ASSERT needs a function that returns void, so the failure is recorded here and the null
  // endpoint tells the caller.
  EXPECT_TRUE(opened) << opened.error().description();
  if (!opened) {
    return {nullptr, {}};
  }
  const std::uint16_t port = (*opened)->port();
  return {std::move(*opened), *net::parse_address(reach + ":" + std::to_string(port))};
}

TEST(MetricsEndpoint, HealthTellsStartingServingAndStopping) {
  const WorkerCounters worker;
  const Opened opened = open_on("127.0.0.1", "127.0.0.1", worker);
  ASSERT_NE(opened.endpoint, nullptr);
  const struct {
    // Empty leaves the health alone, so the first row sees the state a new endpoint starts in. The
    // rows share one endpoint and depend on their order.
    std::optional<Health> set;
    std::string status;
    std::string body;
  } cases[] = {
      {{}, "HTTP/1.1 503 Service Unavailable", "starting\n"},
      {Health::serving, "HTTP/1.1 200 OK", "serving\n"},
      {Health::stopping, "HTTP/1.1 503 Service Unavailable", "stopping\n"},
  };
  for (const auto& [set, expected_status, body] : cases) {
    if (set) {
      opened.endpoint->set_health(*set);
    }
    const std::string answer = get(opened.address, "/healthz");
    EXPECT_EQ(status(answer), expected_status);
    // The blank line before the body ties the match to the end of the headers, so nothing may
    // precede or follow the expected body.
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + body)) << answer;
  }
  // The metrics are there whatever the health.
  EXPECT_EQ(status(get(opened.address, "/metrics")), "HTTP/1.1 200 OK");
}

TEST(MetricsEndpoint, AnswersEachPathAndRefusesTheRest) {
  const WorkerCounters worker;
  const Opened opened = open_on("127.0.0.1", "127.0.0.1", worker);
  ASSERT_NE(opened.endpoint, nullptr);
  const struct {
    std::string request;
    std::string status;
    std::string contains;
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK",
       "Content-Type: text/plain; version=0.0.4"},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "<a href=\"/metrics\">"},
      {"HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "Content-Length: "},
      {"GET /metrics/x HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found", "/metrics"},
      {"POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 405 Method Not Allowed", "Allow: GET, HEAD"},
  };
  for (const auto& [request, expected_status, contains] : cases) {
    const std::string answer = http_exchange(opened.address, request);
    EXPECT_EQ(status(answer), expected_status) << request;
    EXPECT_NE(answer.find(contains), std::string::npos) << answer;
  }
}

TEST(MetricsEndpoint, ListensOnIPv6TakingIPv4TooAndStopsAtOnce) {
  const WorkerCounters worker;
  Opened opened = open_on("[::]", "[::1]", worker);
  if (opened.endpoint == nullptr) {
    GTEST_SKIP() << "no IPv6 on this system";
  }
  EXPECT_EQ(status(get(opened.address, "/metrics")), "HTTP/1.1 200 OK");
  // The same port reached over IPv4 shows that the one listener takes both families.
  const auto v4 = *net::parse_address("127.0.0.1:" + std::to_string(opened.endpoint->port()));
  EXPECT_EQ(status(get(v4, "/metrics")), "HTTP/1.1 200 OK");
  const auto began = std::chrono::steady_clock::now();
  opened.endpoint.reset();
  // Far below the default idle limit of 2 seconds, so a stop that waited for that limit would fail
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(300));
  EXPECT_EQ(get(opened.address, "/metrics"), "");
}

// A connection to `address` from the loopback address `from`; -1 when it cannot be made.
int connect_from(const char* from, const net::Address& address) {
  const int connection = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  if (connection < 0 || ::inet_pton(AF_INET, from, &source.sin_addr) != 1 ||
      ::bind(connection, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
      ::connect(connection, address.data(), sizeof(sockaddr_in)) != 0) {
    if (connection >= 0) {
      (void)::close(connection);
    }
    return -1;
  }
  return connection;
}

// True when the endpoint closes `connection` within `within`.
bool closed_within(int connection, std::chrono::milliseconds within) {
  // Splits milliseconds into seconds and microseconds: 300 gives {0, 300000}, 2000 gives {2, 0}. A
  // wait of zero would mean no timeout at all, so `within` must be positive.
  const timeval wait{static_cast<time_t>(within.count() / 1000),
                     static_cast<suseconds_t>(within.count() % 1000 * 1000)};
  (void)::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::array<char, 64> chunk{};
  // Only an orderly close gives 0; a timeout gives -1 and data a positive count, which is consumed
  // here.
  return ::recv(connection, chunk.data(), chunk.size(), 0) == 0;
}

TEST(MetricsEndpoint, ClosesWhatOneAddressOpensBeyondItsLimitAtOnce) {
  const WorkerCounters worker;
  // The silent connections must outlast the test's waits, at most 300 + 300 + 2000 + 300 ms = 2.9
  // s, so an idle limit of 5 s cannot be what closes them.
  const Opened opened = open_on("127.0.0.1", "127.0.0.1", worker,
                                {.per_address = 2, .idle_seconds = 5, .connections = 100});
  ASSERT_NE(opened.endpoint, nullptr);
  EXPECT_EQ(opened.endpoint->connection_limit(), 100U);
  const struct {
    const char* from;
    bool closed;
  } cases[] = {
      {"127.0.0.1", false}, {"127.0.0.1", false}, {"127.0.0.1", true}, {"127.0.0.2", false}};
  // Each connection stays open to keep its place in the count; closed early, the first two would
  // leave room for the third.
  std::vector<int> held;
  for (const auto& [from, closed] : cases) {
    const int connection = connect_from(from, opened.address);
    ASSERT_GE(connection, 0) << from;
    held.push_back(connection);
    // A close is noticed as soon as it comes, so 2000 ms is only a ceiling, while a connection
    // expected to stay open costs the full 300 ms.
    EXPECT_EQ(closed_within(connection, std::chrono::milliseconds(closed ? 2000 : 300)), closed)
        << from;
  }
  for (const int connection : held) {
    (void)::close(connection);
  }
}

TEST(MetricsEndpoint, BeyondItsLimitInAllAConnectionWaitsForOneToClose) {
  const WorkerCounters worker;
  // Three addresses with 16 allowed to each leave the total of 2 as the only limit that can hold
  // the third back.
  const Opened opened = open_on("127.0.0.1", "127.0.0.1", worker,
                                {.per_address = 16, .idle_seconds = 5, .connections = 2});
  ASSERT_NE(opened.endpoint, nullptr);
  const int first = connect_from("127.0.0.1", opened.address);
  const int second = connect_from("127.0.0.2", opened.address);
  // The connect succeeds although the endpoint has not taken the connection: the kernel completes
  // the handshake and queues it, and the request sent below waits in its buffer.
  const int third = connect_from("127.0.0.3", opened.address);
  ASSERT_GE(std::min({first, second, third}), 0);
  const std::string request = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(third, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  // Not taken while two are held; taken and answered once one of them closes.
  EXPECT_FALSE(closed_within(third, std::chrono::milliseconds(300)));
  (void)::close(first);
  // Replaces the 300 ms timeout that closed_within left on the socket. With that wait it stays
  // well under the 5 s idle limit, so it is the close of `first`, not the expiry of `second`, that
  // makes room.
  const timeval wait{2, 0};
  (void)::setsockopt(third, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::array<char, 256> answer{};
  const ssize_t got = ::recv(third, answer.data(), answer.size(), 0);
  ASSERT_GT(got, 0);
  EXPECT_TRUE(std::string_view(answer.data(), static_cast<std::size_t>(got))
                  .starts_with("HTTP/1.1 503 "));  // starting: health is never set here
  (void)::close(second);
  (void)::close(third);
}

TEST(MetricsEndpoint, AnAddressInUseIsAFailureNamingIt) {
  const WorkerCounters worker;
  const Opened first = open_on("127.0.0.1", "127.0.0.1", worker);
  ASSERT_NE(first.endpoint, nullptr);
  // `first.address` carries the port really chosen, not 0, and `first` is still alive to occupy
  // it.
  const auto second =
      MetricsEndpoint::open(first.address, {{{&worker}, nullptr, nullptr}, nullptr, nullptr, {}});
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().description().find(first.address.to_string()), std::string::npos)
      << second.error().description();
}

}  // namespace
}  // namespace circle::server
