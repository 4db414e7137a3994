#include "xdp/frame.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

namespace circle::xdp {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A frame as a sender's stack would write it, with the fields a case changes.
struct FrameShape {
  bool ipv6 = false;
  std::string peer_ip = "192.0.2.7";
  std::string own_ip = "192.0.2.1";
  std::uint16_t peer_port = 41234;
  std::uint16_t own_port = 6000;
  std::string payload = "conn";
  std::size_t ipv4_option_bytes = 0;
  std::uint16_t fragment = 0;     // IPv4's flags and offset field
  std::uint8_t next_header = 17;  // IPv6's next header, IPv4's protocol
  int udp_length_change = 0;      // added to the UDP length field
  std::size_t padding = 0;        // bytes after the datagram, as a short frame has
  bool break_ip_checksum = false;
};

void put16(Bytes& bytes, std::size_t at, std::uint32_t value) {
  bytes[at] = static_cast<std::uint8_t>(value >> 8U);
  bytes[at + 1] = static_cast<std::uint8_t>(value);
}

// RFC 1071, written out plainly: the complemented ones'-complement sum of 16-bit words.
std::uint16_t ones_complement(const Bytes& bytes) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    sum += static_cast<std::uint64_t>(bytes[i]) << 8U;
    if (i + 1 < bytes.size()) {
      sum += bytes[i + 1];
    }
  }
  while (sum >> 16U) {
    sum = (sum & 0xffff) + (sum >> 16U);
  }
  return static_cast<std::uint16_t>(~sum);
}

Bytes address(bool ipv6, const std::string& text) {
  Bytes bytes(ipv6 ? 16 : 4);
  EXPECT_EQ(inet_pton(ipv6 ? AF_INET6 : AF_INET, text.c_str(), bytes.data()), 1) << text;
  return bytes;
}

const Bytes kPeerLink{0x02, 0, 0, 0, 0, 0x07};
const Bytes kOwnLink{0x02, 0, 0, 0, 0, 0x01};

Bytes frame_of(const FrameShape& shape) {
  Bytes frame(kEthernetBytes);
  std::copy(kOwnLink.begin(), kOwnLink.end(), frame.begin());
  std::copy(kPeerLink.begin(), kPeerLink.end(), frame.begin() + 6);
  put16(frame, 12, shape.ipv6 ? 0x86dd : 0x0800);
  const std::size_t udp_bytes = 8 + shape.payload.size();
  const std::size_t ip_at = frame.size();
  const Bytes peer = address(shape.ipv6, shape.peer_ip);
  const Bytes own = address(shape.ipv6, shape.own_ip);
  if (shape.ipv6) {
    frame.resize(ip_at + 40);
    frame[ip_at] = 0x60;
    put16(frame, ip_at + 4, static_cast<std::uint32_t>(udp_bytes));
    frame[ip_at + 6] = shape.next_header;
    frame[ip_at + 7] = 64;
    std::copy(peer.begin(), peer.end(), frame.begin() + static_cast<long>(ip_at) + 8);
    std::copy(own.begin(), own.end(), frame.begin() + static_cast<long>(ip_at) + 24);
  } else {
    const std::size_t header = 20 + shape.ipv4_option_bytes;
    frame.resize(ip_at + header);
    frame[ip_at] = static_cast<std::uint8_t>(0x40 | (header / 4));
    put16(frame, ip_at + 2, static_cast<std::uint32_t>(header + udp_bytes));
    put16(frame, ip_at + 6, shape.fragment);
    frame[ip_at + 8] = 64;
    frame[ip_at + 9] = shape.next_header;
    std::copy(peer.begin(), peer.end(), frame.begin() + static_cast<long>(ip_at) + 12);
    std::copy(own.begin(), own.end(), frame.begin() + static_cast<long>(ip_at) + 16);
    const Bytes ip_header(frame.begin() + static_cast<long>(ip_at), frame.end());
    put16(frame, ip_at + 10, ones_complement(ip_header) ^ (shape.break_ip_checksum ? 1U : 0U));
  }
  const std::size_t udp_at = frame.size();
  frame.resize(udp_at + udp_bytes + shape.padding);
  put16(frame, udp_at, shape.peer_port);
  put16(frame, udp_at + 2, shape.own_port);
  put16(frame, udp_at + 4,
        static_cast<std::uint32_t>(static_cast<int>(udp_bytes) + shape.udp_length_change));
  std::copy(shape.payload.begin(), shape.payload.end(),
            frame.begin() + static_cast<long>(udp_at) + 8);
  return frame;
}

// A datagram as the server takes it from a frame.
struct Read {
  std::string_view payload;
  net::Address sender;
  ReturnPath path;
};

std::optional<Read> read(const Bytes& frame, SenderForm form = {}) {
  Read datagram;
  const auto payload = read_datagram(frame, datagram.path);
  if (!payload) {
    return std::nullopt;
  }
  datagram.payload = *payload;
  datagram.sender = sender_of(datagram.path, form);
  return datagram;
}

TEST(ReadDatagram, TakesTheServersDatagramsAndShowsTheirSenderAsASocketWould) {
  struct Case {
    const char* what;
    FrameShape shape;
    SenderForm form;
    std::string sender;
  };
  const std::string long_payload(300, 'x');
  const std::vector<Case> cases{
      {"IPv4", {}, {}, "192.0.2.7:41234"},
      {"IPv6",
       {.ipv6 = true, .peer_ip = "2001:db8::7", .own_ip = "2001:db8::1"},
       {},
       "[2001:db8::7]:41234"},
      {"a link-local IPv6 sender gets its interface",
       {.ipv6 = true, .peer_ip = "fe80::7", .own_ip = "fe80::1"},
       {.interface = 1},
       "[fe80::7%lo]:41234"},
      {"IPv4 on a server that listens on ::", {}, {.map_ipv4 = true}, "192.0.2.7:41234"},
      {"a short frame's padding is not payload", {.padding = 12}, {}, "192.0.2.7:41234"},
      {"an empty datagram", {.payload = ""}, {}, "192.0.2.7:41234"},
      {"a datagram over 128 bytes is whole here", {.payload = long_payload}, {}, "192.0.2.7:41234"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes frame = frame_of(c.shape);  // the payload is a view into it
    const auto datagram = read(frame, c.form);
    ASSERT_TRUE(datagram.has_value());
    EXPECT_EQ(datagram->payload, c.shape.payload);
    EXPECT_EQ(datagram->sender.to_string(), c.sender);
    EXPECT_EQ(datagram->sender.family(), c.shape.ipv6 || c.form.map_ipv4 ? AF_INET6 : AF_INET);
    EXPECT_EQ(datagram->path.peer_port, 41234);
    EXPECT_EQ(datagram->path.own_port, 6000);
    EXPECT_EQ(datagram->path.ipv6, c.shape.ipv6);
    EXPECT_TRUE(std::equal(kPeerLink.begin(), kPeerLink.end(), datagram->path.peer_link.begin()));
  }
}

TEST(ReadDatagram, LeavesWhatTheKernelWouldDropOrReassemble) {
  struct Case {
    const char* what;
    FrameShape shape;
  };
  const std::vector<Case> cases{
      {"IPv4 options", {.ipv4_option_bytes = 4}},
      {"a first fragment", {.fragment = 0x2000}},
      {"a later fragment", {.fragment = 0x0010}},
      {"TCP", {.next_header = 6}},
      {"an IPv6 extension header",
       {.ipv6 = true, .peer_ip = "2001:db8::7", .own_ip = "2001:db8::1", .next_header = 0}},
      {"a broken IPv4 header checksum", {.break_ip_checksum = true}},
      {"a UDP length past the packet", {.udp_length_change = 1}},
      {"a UDP length below its header", {.udp_length_change = -20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(read(frame_of(c.shape)).has_value());
  }
  Bytes truncated = frame_of({});
  truncated.resize(truncated.size() - 3);
  EXPECT_FALSE(read(truncated).has_value()) << "a frame shorter than its IP length";
  const Bytes arp{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 2, 0, 0, 0, 0, 7, 0x08, 0x06, 0, 1};
  EXPECT_FALSE(read(arp).has_value());
  EXPECT_FALSE(read(Bytes(13)).has_value()) << "shorter than an Ethernet header";
}

TEST(InternetChecksum, MatchesAKnownHeaderAndTheSumWrittenOutForEveryLength) {
  // An IPv4 header whose checksum field (0xb861) is known to be right.
  const Bytes header{0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                     0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  EXPECT_EQ(internet_checksum(header), 0xb861);
  // Every length a word at a time leaves over, with words that carry, and an earlier sum
  // (of the words ffff ffff) added.
  const Bytes ones{0xff, 0xff, 0xff, 0xff};
  for (std::size_t length = 0; length <= 11; ++length) {
    SCOPED_TRACE(length);
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i) {
      bytes[i] = static_cast<std::uint8_t>(0xf0U + i);
    }
    EXPECT_EQ(internet_checksum(bytes), ones_complement(bytes));
    Bytes after_ones = ones;
    after_ones.insert(after_ones.end(), bytes.begin(), bytes.end());
    EXPECT_EQ(internet_checksum(bytes, 0x1fffe), ones_complement(after_ones));
  }
}

// The pseudo-header of RFC 768 (IPv4) or RFC 8200 (IPv6) followed by the UDP datagram.
Bytes checksummed_udp(const Bytes& frame, bool ipv6) {
  const std::size_t ip_at = 14;
  const std::size_t udp_at = ip_at + (ipv6 ? 40 : 20);
  const std::size_t udp_bytes = frame.size() - udp_at;
  Bytes covered;
  if (ipv6) {
    covered.insert(covered.end(), frame.begin() + 22, frame.begin() + 54);
    covered.insert(covered.end(), {0, 0, static_cast<std::uint8_t>(udp_bytes >> 8U),
                                   static_cast<std::uint8_t>(udp_bytes), 0, 0, 0, 17});
  } else {
    covered.insert(covered.end(), frame.begin() + 26, frame.begin() + 34);
    covered.insert(covered.end(), {0, 17, static_cast<std::uint8_t>(udp_bytes >> 8U),
                                   static_cast<std::uint8_t>(udp_bytes)});
  }
  covered.insert(covered.end(), frame.begin() + static_cast<long>(udp_at), frame.end());
  return covered;
}

TEST(WriteAnswer, SwapsTheRequestsAddressesAndPortsWithChecksumsThatHold) {
  const std::vector<FrameShape> requests{
      {},
      {.ipv6 = true, .peer_ip = "2001:db8::7", .own_ip = "2001:db8::1"},
      {.peer_ip = "198.51.100.250", .own_ip = "203.0.113.9", .peer_port = 65535, .own_port = 1},
  };
  for (const std::string payload : {"0", "12,78.539816", "", "odd"}) {
    for (const FrameShape& shape : requests) {
      SCOPED_TRACE(shape.peer_ip + " " + payload);
      const auto request = read(frame_of(shape));
      ASSERT_TRUE(request.has_value());
      Bytes answer(2048, 0xaa);
      const std::size_t length = write_answer(answer, request->path, payload);
      ASSERT_EQ(length, answer_bytes(request->path, payload.size()));
      answer.resize(length);

      // Read back from the other end: the roles of the two sides swapped.
      const auto seen = read(answer);
      ASSERT_TRUE(seen.has_value());
      EXPECT_EQ(seen->payload, payload);
      EXPECT_EQ(seen->path.peer_ip, request->path.own_ip);
      EXPECT_EQ(seen->path.own_ip, request->path.peer_ip);
      EXPECT_EQ(seen->path.peer_port, request->path.own_port);
      EXPECT_EQ(seen->path.own_port, request->path.peer_port);
      EXPECT_EQ(seen->path.peer_link, request->path.own_link);
      EXPECT_EQ(seen->path.own_link, request->path.peer_link);

      EXPECT_EQ(ones_complement(checksummed_udp(answer, shape.ipv6)), 0) << "UDP checksum";
      const std::size_t checksum_at = 14 + (shape.ipv6 ? 40 : 20) + 6;
      EXPECT_NE(answer[checksum_at] | answer[checksum_at + 1], 0) << "0 means no checksum";
      if (!shape.ipv6) {
        EXPECT_EQ(ones_complement(Bytes(answer.begin() + 14, answer.begin() + 34)), 0);
        EXPECT_EQ(answer[14 + 6] & 0x40, 0x40) << "don't fragment";
      }
    }
  }
}

TEST(WriteAnswer, WritesNothingWhereTheFrameIsTooSmall) {
  const auto request = read(frame_of({}));
  ASSERT_TRUE(request.has_value());
  Bytes small(answer_bytes(request->path, 5) - 1, 0xaa);
  EXPECT_EQ(write_answer(small, request->path, "12345"), 0U);
  EXPECT_EQ(small, Bytes(small.size(), 0xaa));
}

}  // namespace
}  // namespace circle::xdp
