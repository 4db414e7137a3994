// The frames of the server's second door, read and written without a kernel: an Ethernet
// frame that carries one UDP datagram over IPv4 or IPv6 is taken apart into the datagram's
// payload, its sender and the return path its answer takes; an answer's frame is built from
// that path by swapping the request's link-layer addresses, IP addresses and ports, with its
// IPv4 header checksum and its UDP checksum computed here (no device does it for a frame that
// leaves through an AF_XDP socket). Pure functions: nothing here touches a device.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "net/net.hpp"

namespace circle::xdp {

// The bytes in front of an answer's payload: Ethernet, then IPv4 (20) or IPv6 (40), then UDP.
inline constexpr std::size_t kEthernetBytes = 14;
inline constexpr std::size_t kIpv4Bytes = 20;
inline constexpr std::size_t kIpv6Bytes = 40;
inline constexpr std::size_t kUdpBytes = 8;

// What an answer needs of its request: where it goes on the link and in the network, and
// from where. Addresses are kept as the wire has them, ports as numbers.
struct ReturnPath {
  std::array<std::uint8_t, 6> peer_link{};  // the request's source link-layer address
  std::array<std::uint8_t, 6> own_link{};   // the request's destination link-layer address
  bool ipv6 = false;
  std::array<std::uint8_t, 16> peer_ip{};  // IPv4 in the first four bytes
  std::array<std::uint8_t, 16> own_ip{};
  std::uint16_t peer_port = 0;
  std::uint16_t own_port = 0;

  friend bool operator==(const ReturnPath&, const ReturnPath&) = default;
};

// How a frame's sender is shown to the server, as its socket would show it.
struct SenderForm {
  // The server listens on IPv6's "::", where an IPv4 sender is "[::ffff:a.b.c.d]:port".
  bool map_ipv4 = false;
  // The interface number a link-local IPv6 sender is given ("[fe80::1%2]:port").
  std::uint32_t interface = 0;
};

// The payload of the datagram that `frame` carries (a view into it), with the way back to its
// sender written into `path`: `frame` is an Ethernet frame (without VLAN tags) with an IPv4
// header of no options or an IPv6 header followed at once by UDP, not a fragment, with lengths
// that agree with each other and with the frame (trailing padding allowed) and, for IPv4, a
// header checksum that holds. Nothing for any other frame, which the kernel would drop or the
// XDP program hands to the kernel; `path` is then unspecified. The UDP checksum is not checked:
// a datagram sent on the same machine (over veth) carries only a partial one, as its sender
// left the rest to a device.
[[nodiscard]] std::optional<std::string_view> read_datagram(std::span<const std::uint8_t> frame,
                                                            ReturnPath& path) noexcept;

// The sender of a datagram that came along `path`, shown as the server's socket would show it.
[[nodiscard]] net::Address sender_of(const ReturnPath& path, SenderForm form) noexcept;

// The bytes an answer of `payload_bytes` takes on the link along `path`.
[[nodiscard]] constexpr std::size_t answer_bytes(const ReturnPath& path,
                                                 std::size_t payload_bytes) noexcept {
  return kEthernetBytes + (path.ipv6 ? kIpv6Bytes : kIpv4Bytes) + kUdpBytes + payload_bytes;
}

// Writes the frame that carries `payload` back along `path` at the start of `frame`: the
// request's addresses and ports swapped, hop limit 64, IPv4's "don't fragment" set, and both
// checksums. Returns the frame's length, or 0 (writing nothing) when it does not fit.
[[nodiscard]] std::size_t write_answer(std::span<std::uint8_t> frame, const ReturnPath& path,
                                       std::string_view payload) noexcept;

// The Internet checksum (RFC 1071) of `bytes` added to `partial`, a sum of earlier 16-bit
// words, folded and complemented: what a header's checksum field holds.
[[nodiscard]] std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes,
                                              std::uint32_t partial = 0) noexcept;

}  // namespace circle::xdp
