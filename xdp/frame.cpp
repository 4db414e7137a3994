#include "xdp/frame.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace circle::xdp {
namespace {

constexpr std::uint16_t kEthernetIpv4 = 0x0800;
constexpr std::uint16_t kEthernetIpv6 = 0x86dd;
constexpr std::uint8_t kUdp = 17;
constexpr std::uint8_t kHopLimit = 64;

// A 16-bit field as the wire has it (network byte order) read as a number.
std::uint16_t load16(std::span<const std::uint8_t> bytes, std::size_t at) noexcept {
  return static_cast<std::uint16_t>((bytes[at] << 8U) | bytes[at + 1]);
}

void store16(std::span<std::uint8_t> bytes, std::size_t at, std::uint16_t value) noexcept {
  bytes[at] = static_cast<std::uint8_t>(value >> 8U);
  bytes[at + 1] = static_cast<std::uint8_t>(value & 0xffU);
}

// The ones' complement sum of the 16-bit words of `bytes` (a last odd byte padded with zero)
// and of `partial`, folded to 16 bits, as the wire has the words (network byte order). The
// words are added four bytes at a time as the machine reads them: a ones' complement sum of
// byte-swapped words is the byte-swapped sum, so one swap at the end gives the wire's.
std::uint16_t word_sum(std::span<const std::uint8_t> bytes, std::uint32_t partial) noexcept {
  std::uint64_t sum = 0;
  std::size_t i = 0;
  for (; i + 4 <= bytes.size(); i += 4) {
    std::uint32_t word = 0;
    std::memcpy(&word, bytes.data() + i, 4);
    sum += word;
  }
  if (i + 2 <= bytes.size()) {
    std::uint16_t word = 0;
    std::memcpy(&word, bytes.data() + i, 2);
    sum += word;
    i += 2;
  }
  if (i < bytes.size()) {
    const std::array<std::uint8_t, 2> last{bytes[i], 0};
    std::uint16_t word = 0;
    std::memcpy(&word, last.data(), 2);
    sum += word;
  }
  while ((sum >> 16U) != 0) {
    sum = (sum & 0xffffU) + (sum >> 16U);
  }
  std::uint32_t wire = ntohs(static_cast<std::uint16_t>(sum));
  wire += (partial & 0xffffU) + (partial >> 16U);
  wire = (wire & 0xffffU) + (wire >> 16U);
  return static_cast<std::uint16_t>((wire & 0xffffU) + (wire >> 16U));
}

// The sum of the pseudo-header that the UDP checksum covers.
std::uint32_t pseudo_header_sum(const ReturnPath& path, std::size_t udp_bytes) noexcept {
  const std::size_t address_bytes = path.ipv6 ? 16 : 4;
  std::uint32_t sum = word_sum(std::span(path.own_ip).first(address_bytes), 0);
  sum += word_sum(std::span(path.peer_ip).first(address_bytes), 0);
  sum += kUdp;
  sum += static_cast<std::uint32_t>(udp_bytes & 0xffffU);
  if (path.ipv6) {
    sum += static_cast<std::uint32_t>(udp_bytes >> 16U);
  }
  return sum;
}

}  // namespace

net::Address sender_of(const ReturnPath& path, SenderForm form) noexcept {
  if (!path.ipv6 && !form.map_ipv4) {
    sockaddr_in ipv4{};
    ipv4.sin_family = AF_INET;
    ipv4.sin_port = htons(path.peer_port);
    std::memcpy(&ipv4.sin_addr, path.peer_ip.data(), 4);
    return {reinterpret_cast<const sockaddr*>(&ipv4), sizeof(ipv4)};
  }
  sockaddr_in6 ipv6{};
  ipv6.sin6_family = AF_INET6;
  ipv6.sin6_port = htons(path.peer_port);
  if (path.ipv6) {
    std::memcpy(&ipv6.sin6_addr, path.peer_ip.data(), 16);
    // fe80::/10: the address means something on this link only.
    if (path.peer_ip[0] == 0xfe && (path.peer_ip[1] & 0xc0U) == 0x80) {
      ipv6.sin6_scope_id = form.interface;
    }
  } else {
    ipv6.sin6_addr.s6_addr[10] = 0xff;
    ipv6.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&ipv6.sin6_addr.s6_addr[12], path.peer_ip.data(), 4);
  }
  return {reinterpret_cast<const sockaddr*>(&ipv6), sizeof(ipv6)};
}

std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes,
                                std::uint32_t partial) noexcept {
  return static_cast<std::uint16_t>(~word_sum(bytes, partial) & 0xffffU);
}

std::optional<std::string_view> read_datagram(std::span<const std::uint8_t> frame,
                                              ReturnPath& path) noexcept {
  if (frame.size() < kEthernetBytes) {
    return std::nullopt;
  }
  path = {};
  std::copy_n(frame.begin(), 6, path.own_link.begin());
  std::copy_n(frame.begin() + 6, 6, path.peer_link.begin());
  const std::uint16_t type = load16(frame, 12);
  const std::span<const std::uint8_t> packet = frame.subspan(kEthernetBytes);
  std::span<const std::uint8_t> udp;
  if (type == kEthernetIpv4) {
    if (packet.size() < kIpv4Bytes || packet[0] != 0x45 || packet[9] != kUdp) {
      return std::nullopt;  // not IPv4, options, or not UDP
    }
    const std::size_t total = load16(packet, 2);
    // More fragments, or an offset: a part of a datagram.
    if ((load16(packet, 6) & 0x3fffU) != 0 || total < kIpv4Bytes + kUdpBytes ||
        total > packet.size() || internet_checksum(packet.first(kIpv4Bytes)) != 0) {
      return std::nullopt;
    }
    std::copy_n(packet.begin() + 12, 4, path.peer_ip.begin());
    std::copy_n(packet.begin() + 16, 4, path.own_ip.begin());
    udp = packet.subspan(kIpv4Bytes, total - kIpv4Bytes);
  } else if (type == kEthernetIpv6) {
    if (packet.size() < kIpv6Bytes + kUdpBytes || (packet[0] >> 4U) != 6 || packet[6] != kUdp) {
      return std::nullopt;  // not IPv6, extension headers, or not UDP
    }
    const std::size_t payload = load16(packet, 4);
    if (payload < kUdpBytes || payload > packet.size() - kIpv6Bytes) {
      return std::nullopt;
    }
    path.ipv6 = true;
    std::copy_n(packet.begin() + 8, 16, path.peer_ip.begin());
    std::copy_n(packet.begin() + 24, 16, path.own_ip.begin());
    udp = packet.subspan(kIpv6Bytes, payload);
  } else {
    return std::nullopt;
  }
  const std::size_t udp_length = load16(udp, 4);
  // A UDP length past the IP payload is a broken datagram; one short of it leaves padding.
  if (udp_length < kUdpBytes || udp_length > udp.size()) {
    return std::nullopt;
  }
  path.peer_port = load16(udp, 0);
  path.own_port = load16(udp, 2);
  const std::span<const std::uint8_t> payload = udp.subspan(kUdpBytes, udp_length - kUdpBytes);
  return std::string_view{reinterpret_cast<const char*>(payload.data()), payload.size()};
}

std::size_t write_answer(std::span<std::uint8_t> frame, const ReturnPath& path,
                         std::string_view payload) noexcept {
  const std::size_t length = answer_bytes(path, payload.size());
  const std::size_t ip_bytes = path.ipv6 ? kIpv6Bytes : kIpv4Bytes;
  const std::size_t udp_bytes = kUdpBytes + payload.size();
  if (length > frame.size() || udp_bytes > 0xffff) {
    return 0;
  }
  std::copy(path.peer_link.begin(), path.peer_link.end(), frame.begin());
  std::copy(path.own_link.begin(), path.own_link.end(), frame.begin() + 6);
  store16(frame, 12, path.ipv6 ? kEthernetIpv6 : kEthernetIpv4);
  const std::span<std::uint8_t> ip = frame.subspan(kEthernetBytes, ip_bytes);
  std::fill(ip.begin(), ip.end(), std::uint8_t{0});
  if (path.ipv6) {
    ip[0] = 0x60;
    store16(ip, 4, static_cast<std::uint16_t>(udp_bytes));
    ip[6] = kUdp;
    ip[7] = kHopLimit;
    std::copy(path.own_ip.begin(), path.own_ip.end(), ip.begin() + 8);
    std::copy(path.peer_ip.begin(), path.peer_ip.end(), ip.begin() + 24);
  } else {
    ip[0] = 0x45;
    store16(ip, 2, static_cast<std::uint16_t>(kIpv4Bytes + udp_bytes));
    store16(ip, 6, 0x4000);  // don't fragment: the identification then need not be unique
    ip[8] = kHopLimit;
    ip[9] = kUdp;
    std::copy_n(path.own_ip.begin(), 4, ip.begin() + 12);
    std::copy_n(path.peer_ip.begin(), 4, ip.begin() + 16);
    store16(ip, 10, internet_checksum(ip));
  }
  const std::span<std::uint8_t> udp = frame.subspan(kEthernetBytes + ip_bytes, udp_bytes);
  store16(udp, 0, path.own_port);
  store16(udp, 2, path.peer_port);
  store16(udp, 4, static_cast<std::uint16_t>(udp_bytes));
  store16(udp, 6, 0);
  std::copy(payload.begin(), payload.end(), udp.begin() + kUdpBytes);
  std::uint16_t checksum = internet_checksum(udp, pseudo_header_sum(path, udp_bytes));
  // A sum of 0 is sent as all ones: over IPv4 a 0 would mean "no checksum".
  if (checksum == 0) {
    checksum = 0xffff;
  }
  store16(udp, 6, checksum);
  return length;
}

}  // namespace circle::xdp
