/*
 * Checks how endpoint texts become addresses and back, when two addresses count as the same, and
 * how datagram sockets on loopback succeed and fail. The address tests are mostly tables whose
 * rows run through one loop of checks. The socket tests bind to port 0, read the port the kernel
 * chose through local_address and give that to the other end, so they need no fixed port to be
 * free. Many failures are compared by kind, system error number and full text, so rewording a
 * message in the network code breaks tests here.
 */
#include "net/net.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace circle::net {
namespace {

using std::chrono::milliseconds;

struct ResolveCase {
  std::string endpoint;
  std::string text;  // the resolved address as text, or the error description
  bool ok;           // false: an ErrorKind::address failure
};

TEST(Resolve, EndpointTexts) {
  const ResolveCase cases[] = {
      {"127.0.0.1:6000", "127.0.0.1:6000", true},
      {"[::1]:6000", "[::1]:6000", true},
      {"localhost:7000", "127.0.0.1:7000", true},
      {":6000", "0.0.0.0:6000", true},
      {"127.0.0.1:0", "127.0.0.1:0", true},
      {"127.0.0.1:65535", "127.0.0.1:65535", true},
      {"127.0.0.1:0065535", "127.0.0.1:65535", true},
      {"127.0.0.1:domain", "127.0.0.1:53", true},
      {"127.0.0.1", R"(resolve "127.0.0.1": no ":port" after the host)", false},
      {"", R"(resolve "": no ":port" after the host)", false},
      {"::1:6000", R"(resolve "::1:6000": more than one ":" outside square brackets)", false},
      {"[::1:6000", R"(resolve "[::1:6000": "[" without a closing "]")", false},
      {"[::1]", R"(resolve "[::1]": no ":port" after the host)", false},
      {"[::1]6000", R"(resolve "[::1]6000": no ":port" after the host)", false},
      {"[::1]:6000:1", R"(resolve "[::1]:6000:1": more than one ":" outside square brackets)",
       false},
      {"a]b:6000", R"(resolve "a]b:6000": "]" where no IPv6 host ends)", false},
      {"a[b:6000", R"(resolve "a[b:6000": "[" where no IPv6 host begins)", false},
      {"127.0.0.1:65536", R"(resolve "127.0.0.1:65536": port 65536 is above 65535)", false},
      {"127.0.0.1:-1",
       R"(resolve "127.0.0.1:-1": port "-1" is neither a number nor a UDP service name)", false},
      {"127.0.0.1:nosuchservice",
       R"(resolve "127.0.0.1:nosuchservice": port "nosuchservice" is neither a number nor a UDP service name)",
       false},
      {"nosuchhost.invalid:6000",
       R"(resolve "nosuchhost.invalid:6000": getaddrinfo: Name or service not known)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    const auto resolved = resolve(c.endpoint);
    // An assertion rather than an expectation: the lines below read either the value or the error
    // according to c.ok, so a row with the wrong outcome must end the test here.
    ASSERT_EQ(resolved.ok(), c.ok);
    EXPECT_EQ(c.ok ? resolved->to_string() : resolved.error().description(), c.text);
    if (!c.ok) {
      EXPECT_EQ(resolved.error().kind(), ErrorKind::address);
      EXPECT_EQ(resolved.error().system_error(), 0);
    }
  }
}

// Builds the address from raw socket fields instead of parsing, so the expected side of a
// comparison does not depend on the parser under test. A malformed ip only records a failure and
// goes on, because gtest's ASSERT macros need a function that returns void.
Address ipv6(const char* ip, std::uint16_t port, std::uint32_t scope = 0) {
  sockaddr_in6 raw{};
  raw.sin6_family = AF_INET6;
  raw.sin6_port = htons(port);
  raw.sin6_scope_id = scope;
  EXPECT_EQ(inet_pton(AF_INET6, ip, &raw.sin6_addr), 1);
  return {reinterpret_cast<const sockaddr*>(&raw), sizeof raw};
}

TEST(Address, TextOfEachFamily) {
  sockaddr_in raw{};
  raw.sin_family = AF_INET;
  raw.sin_port = htons(54321);
  raw.sin_addr.s_addr = htonl(0xC0A80001);
  const Address v4(reinterpret_cast<const sockaddr*>(&raw), sizeof raw);
  EXPECT_EQ(v4.to_string(), "192.168.0.1:54321");
  EXPECT_EQ(ipv6("2001:db8::1", 6000).to_string(), "[2001:db8::1]:6000");
  EXPECT_EQ(ipv6("::ffff:10.0.0.7", 80).to_string(), "10.0.0.7:80");
  // A scope of 4000000000 is above 2147483647, the largest signed 32-bit value, so the text comes
  // out right only if the scope is printed unsigned.
  EXPECT_EQ(ipv6("fe80::1", 1, 4000000000U).to_string(), "[fe80::1%4000000000]:1");
  EXPECT_EQ(Address().to_string(), "");

  // The longest text fits the fixed buffer whole.
  const Address longest = ipv6("1234:5678:9abc:def0:1234:5678:9abc:def0", 65535, 1U << 31);
  // The expected text has 58 characters: 39 for eight full groups with their colons, 10 for the
  // scope, 5 for the port, and 4 for the brackets, the percent sign and the last colon.
  // kMaxAddressText must not drop below that.
  std::array<char, kMaxAddressText> text{};
  EXPECT_EQ(longest.format(text), "[1234:5678:9abc:def0:1234:5678:9abc:def0%2147483648]:65535");
}

TEST(Address, ExactTextReadsBackToAnEqualAddress) {
  struct Row {
    Address address;
    const char* exact;
  };
  const Row rows[] = {
      {*resolve("192.168.0.1:54321"), "192.168.0.1:54321"},
      {ipv6("2001:db8::1", 6000), "[2001:db8::1]:6000"},
      // Not the IPv4 text that the log shows: that would read back as another family.
      {ipv6("::ffff:10.0.0.7", 80), "[::ffff:10.0.0.7]:80"},
      {ipv6("fe80::1", 1, 1), "[fe80::1%1]:1"},
      {ipv6("::", 0), "[::]:0"},
  };
  for (const Row& row : rows) {
    std::array<char, kMaxAddressText> text{};
    EXPECT_EQ(row.address.format_exact(text), row.exact);
    const auto parsed = parse_address(row.exact);
    ASSERT_TRUE(parsed) << parsed.error().description();
    EXPECT_EQ(*parsed, row.address) << row.exact;
  }
  // An interface may also be given by its name, as the log writes it.
  const auto named = parse_address("[fe80::1%lo]:1");
  ASSERT_TRUE(named) << named.error().description();
  // Needs a loopback interface called lo with index 1, as Linux has it, since the expected address
  // carries the scope as the number 1.
  EXPECT_EQ(*named, ipv6("fe80::1", 1, 1));
}

// A host name, an empty host and a service name are all accepted by resolve in the first test;
// parse_address must refuse them, yet its errors begin with the same word "resolve".
TEST(Address, ParsingTakesNumbersOnly) {
  const std::pair<const char*, const char*> refused[] = {
      {"localhost:6000", R"(resolve "localhost:6000": "localhost" is not an IP address)"},
      {"[127.0.0.1]:6000", R"(resolve "[127.0.0.1]:6000": "127.0.0.1" is not an IP address)"},
      {"127.0.0.1:domain", R"(resolve "127.0.0.1:domain": port "domain" is not a number)"},
      {"127.0.0.1:", R"(resolve "127.0.0.1:": port "" is not a number)"},
      {":6000", R"(resolve ":6000": "" is not an IP address)"},
      {"127.0.0.1:70000", R"(resolve "127.0.0.1:70000": port 70000 is above 65535)"},
      {"127.0.0.1", R"(resolve "127.0.0.1": no ":port" after the host)"},
  };
  for (const auto& [text, description] : refused) {
    const auto parsed = parse_address(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().kind(), ErrorKind::address);
    EXPECT_EQ(parsed.error().description(), description);
  }
}

TEST(Address, ComparesFamilyAddressAndPort) {
  EXPECT_EQ(ipv6("::1", 5), ipv6("::1", 5));
  EXPECT_FALSE(ipv6("::1", 5) == ipv6("::1", 6));
  EXPECT_FALSE(ipv6("::1", 5) == ipv6("::2", 5));
  // The scope takes part in equality: one link-local address on interfaces 1 and 2 can belong to
  // two different hosts.
  EXPECT_FALSE(ipv6("fe80::1", 5, 1) == ipv6("fe80::1", 5, 2));
  EXPECT_FALSE(*resolve("127.0.0.1:5") == *resolve("0.0.0.0:5"));
  EXPECT_EQ(PackedAddress(*resolve("127.0.0.1:5")), PackedAddress(*resolve("127.0.0.1:5")));
  EXPECT_FALSE(PackedAddress(*resolve("127.0.0.1:5")) == PackedAddress(*resolve("127.0.0.1:6")));
  EXPECT_FALSE(PackedAddress(*resolve("127.0.0.1:5")) == PackedAddress());
  static_assert(sizeof(PackedAddress) <= 24);
}

// A server that moves from "0.0.0.0" to "[::]", or back, sees its IPv4 clients in the other
// form: the same endpoint, both as an Address and packed.
TEST(Address, SameEndpointByWhatItMeans) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"127.0.0.1:5", "[::ffff:127.0.0.1]:5", true},
      {"[::ffff:10.1.2.3]:65535", "10.1.2.3:65535", true},
      {"[::ffff:127.0.0.1]:5", "[::ffff:127.0.0.1]:5", true},
      {"127.0.0.1:5", "[::ffff:127.0.0.1]:6", false},
      {"127.0.0.1:5", "[::ffff:127.0.0.2]:5", false},
      // Only the mapped form is an IPv4 address: not the IPv4-compatible one, nor ::1.
      {"127.0.0.1:5", "[::127.0.0.1]:5", false},
      {"0.0.0.1:5", "[::1]:5", false},
      {"[::1]:5", "[::1]:5", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    const Address a = *parse_address(c.a);
    const Address b = *parse_address(c.b);
    EXPECT_EQ(same_endpoint(a, b), c.same);
    EXPECT_EQ(same_endpoint(b, a), c.same);
    EXPECT_EQ(PackedAddress(a) == PackedAddress(b), c.same);
  }
  EXPECT_EQ(unmapped(*parse_address("[::ffff:10.1.2.3]:7")).to_string(), "10.1.2.3:7");
  // to_string prints a mapped address in IPv4 form anyway, so only the family shows that unmapped
  // really converted it.
  EXPECT_EQ(unmapped(*parse_address("[::ffff:10.1.2.3]:7")).family(), AF_INET);
}

TEST(PackedAddress, HostLeavesOutOnlyThePort) {
  const PackedAddress a5 = PackedAddress(*resolve("127.0.0.1:5"));
  EXPECT_EQ(a5.host(), PackedAddress(*resolve("127.0.0.1:6")).host());
  EXPECT_EQ(a5.host(), PackedAddress(*resolve("127.0.0.1:0")));
  EXPECT_FALSE(a5.host() == PackedAddress(*resolve("127.0.0.2:5")).host());
  EXPECT_EQ(a5.host(), PackedAddress(*resolve("[::ffff:127.0.0.1]:6")).host());
  EXPECT_FALSE(PackedAddress(ipv6("fe80::1", 5, 1)).host() ==
               PackedAddress(ipv6("fe80::1", 5, 2)).host());
}

TEST(PackedAddress, NetworkIsTheIpv4AddressOrTheIpv6Slash64) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // For IPv6 the first four groups decide: 2001:db8:1:2 matches whatever follows it, while
  // 2001:db8:1:3 is another network. Mapped addresses all begin with 64 zero bits, so cutting them
  // at /64 as well would throw every IPv4 sender into one network; they have to be compared as
  // whole IPv4 addresses.
  const Case cases[] = {
      {"127.0.0.1:5", "127.0.0.1:6", true},
      {"127.0.0.1:5", "127.0.0.2:5", false},
      {"[2001:db8:1:2::1]:5", "[2001:db8:1:2:ffff:ffff:ffff:ffff]:6", true},
      {"[2001:db8:1:2::1]:5", "[2001:db8:1:3::1]:5", false},
      // An IPv4 sender on a dual-stack socket keeps a bucket of its own.
      {"[::ffff:192.0.2.1]:5", "[::ffff:192.0.2.1]:6", true},
      {"[::ffff:192.0.2.1]:5", "[::ffff:192.0.2.2]:5", false},
      // And it is the same sender as on an IPv4 socket.
      {"[::ffff:192.0.2.1]:5", "192.0.2.1:6", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(PackedAddress(*resolve(c.a)).network() == PackedAddress(*resolve(c.b)).network(),
              c.same);
  }
}

// A bound "server" socket on a free loopback port and a "client" socket connected to it.
struct Pair {
  BoundSocket server;
  ConnectedSocket client;
};

// Meant for an endpoint with port 0: the kernel then picks a free port, and the client connects to
// what local_address reports, since port 0 itself is no usable destination.
Pair loopback_pair(const char* endpoint) {
  auto server = BoundSocket::bind(*resolve(endpoint));
  EXPECT_TRUE(server.ok()) << server.error().description();
  auto client = ConnectedSocket::connect(*server->local_address());
  EXPECT_TRUE(client.ok()) << client.error().description();
  return {std::move(*server), std::move(*client)};
}

TEST(Socket, RoundTripOverLoopback) {
  for (const char* endpoint : {"127.0.0.1:0", "[::1]:0"}) {
    SCOPED_TRACE(endpoint);
    auto [server, client] = loopback_pair(endpoint);
    ASSERT_TRUE(client.send("conn").ok());

    std::array<char, 128> buffer{};
    Address sender;
    const auto received = server.receive_from(buffer, sender);
    ASSERT_TRUE(received.ok()) << received.error().description();
    EXPECT_EQ(std::string_view(buffer.data(), *received), "conn");
    EXPECT_EQ(sender, *client.local_address());

    ASSERT_TRUE(server.send_to("0", sender).ok());
    // The limit only matters in a failing run: a lost reply ends the test after 2000 ms rather
    // than blocking it for good.
    const auto reply = client.receive(buffer, milliseconds(2000));
    ASSERT_TRUE(reply.ok()) << reply.error().description();
    EXPECT_EQ(std::string_view(buffer.data(), *reply), "0");
  }
}

TEST(Socket, LongDatagramIsCutAndItsRestLost) {
  auto [server, client] = loopback_pair("127.0.0.1:0");
  // One byte more than the buffer below holds: the first receive returns 128, and the 129th byte
  // must not turn up at the start of the second.
  ASSERT_TRUE(client.send(std::string(129, 'x')).ok());
  ASSERT_TRUE(client.send("next").ok());
  std::array<char, 128> buffer{};
  Address sender;
  EXPECT_EQ(*server.receive_from(buffer, sender), 128U);
  // The buffer still holds x from the first datagram beyond the 4 bytes just received, so the view
  // must be limited to the returned length.
  EXPECT_EQ(std::string_view(buffer.data(), *server.receive_from(buffer, sender)), "next");
}

// A datagram send succeeds once the kernel has taken the data, even with nobody at the far end.
// Loopback answers with an ICMP port unreachable, which the kernel keeps as an error on the
// connected socket and hands to the next call, here the receive.
TEST(Socket, ReceiveAfterUndeliverableSendIsRefused) {
  // Declared outside the inner block, whose end drops the bound socket, so the port is a real one
  // but nobody holds it when the client connects.
  Address gone;
  {
    auto closed = BoundSocket::bind(*resolve("127.0.0.1:0"));
    ASSERT_TRUE(closed.ok());
    gone = *closed->local_address();
  }
  auto client = ConnectedSocket::connect(gone);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client->send("conn").ok());
  std::array<char, 128> buffer{};
  const auto received = client->receive(buffer, milliseconds(2000));
  ASSERT_FALSE(received.ok());
  EXPECT_EQ(received.error().kind(), ErrorKind::system);
  EXPECT_EQ(received.error().system_error(), ECONNREFUSED);
  EXPECT_EQ(received.error().description(), "recv from " + gone.to_string() + " on " +
                                                client->local_address()->to_string() +
                                                ": Connection refused");
}

TEST(Socket, ReceiveTimesOut) {
  auto [server, client] = loopback_pair("127.0.0.1:0");
  std::array<char, 128> buffer{};
  const auto received = client.receive(buffer, milliseconds(20));
  ASSERT_FALSE(received.ok());
  EXPECT_EQ(received.error().kind(), ErrorKind::timeout);
  EXPECT_EQ(received.error().system_error(), 0);
  EXPECT_EQ(received.error().description(), "recv from " + server.local_address()->to_string() +
                                                " on " + client.local_address()->to_string() +
                                                ": nothing arrived within 20 ms");
}

TEST(Socket, BoundPortIsNotShared) {
  auto first = BoundSocket::bind(*resolve("127.0.0.1:0"));
  ASSERT_TRUE(first.ok());
  // Holds the port the kernel chose, not 0; binding to port 0 again would simply get another free
  // port and succeed.
  const Address taken = *first->local_address();
  const auto second = BoundSocket::bind(taken);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind(), ErrorKind::system);
  EXPECT_EQ(second.error().system_error(), EADDRINUSE);
  EXPECT_EQ(second.error().description(),
            "bind to " + taken.to_string() + ": Address already in use");
}

TEST(Socket, SendToAnUnreachableAddressNamesBothEnds) {
  auto socket = BoundSocket::bind(*resolve("127.0.0.1:0"));
  ASSERT_TRUE(socket.ok());
  const Address unreachable = ipv6("::1", 6000);  // an IPv6 address on an IPv4 socket
  const Status sent = socket->send_to("0", unreachable);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().kind(), ErrorKind::system);
  // The exact number and its wording are left to the system; the test fixes only that some error
  // came and that the text names destination and source.
  EXPECT_NE(sent.error().system_error(), 0);
  EXPECT_TRUE(sent.error().description().starts_with("send to [::1]:6000 from " +
                                                     socket->local_address()->to_string() + ": "))
      << sent.error().description();
}

TEST(Socket, ClosedSocketFailsEveryCall) {
  auto [server, client] = loopback_pair("127.0.0.1:0");
  // Both texts are taken while the client is open, because local_address fails once it is closed.
  // The messages below still have to name both ends, so the socket must remember them past close.
  const std::string local = client.local_address()->to_string();
  const std::string peer = server.local_address()->to_string();
  ASSERT_TRUE(client.close().ok());
  std::array<char, 16> buffer{};
  const Status sent = client.send("x");
  EXPECT_EQ(sent.error().kind(), ErrorKind::closed);
  EXPECT_EQ(sent.error().description(),
            "send to " + peer + " from " + local + ": the socket is closed");
  EXPECT_EQ(client.receive(buffer).error().description(),
            "recv from " + peer + " on " + local + ": the socket is closed");
  EXPECT_EQ(client.receive(buffer, milliseconds(1)).error().kind(), ErrorKind::closed);
  EXPECT_EQ(client.local_address().error().kind(), ErrorKind::closed);
  // Closing a second time is a success, not a closed failure.
  EXPECT_TRUE(client.close().ok());
}

}  // namespace
}  // namespace circle::net
