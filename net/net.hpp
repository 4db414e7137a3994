// UDP sockets, name resolution and address text: the only code that calls the socket API.
// Every call returns a Result whose failure describes the operation, the address and the
// system's reason, for example "read udp 127.0.0.1:6000: connection refused". Interrupted
// calls (EINTR) are retried inside.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "result/result.hpp"

namespace circle::net {

// An IPv4 or IPv6 UDP address and port.
class Address {
 public:
  Address() = default;
  // Copies a socket address of `size` bytes (AF_INET or AF_INET6).
  Address(const sockaddr* address, socklen_t size) noexcept;

  [[nodiscard]] const sockaddr* data() const noexcept {
    return reinterpret_cast<const sockaddr*>(&storage_);
  }
  [[nodiscard]] socklen_t size() const noexcept { return size_; }
  [[nodiscard]] int family() const noexcept { return storage_.ss_family; }

  // "IP:port" for IPv4, "[IPv6]:port" for IPv6, as the event log shows a sender.
  [[nodiscard]] std::string to_string() const;

  // Same family, address and port.
  friend bool operator==(const Address& a, const Address& b) noexcept;

 private:
  sockaddr_storage storage_{};
  socklen_t size_ = 0;
};

// Resolves an endpoint text "host:port" on the "udp" network: the host is an IPv4 address,
// an IPv6 address in square brackets, or a name. A missing or bad port or an unknown host is
// an error such as "address 127.0.0.1: missing port in address".
[[nodiscard]] Result<Address> resolve(std::string_view endpoint);

// A UDP socket; closes itself when destroyed. One thread may send while another receives.
class Socket {
 public:
  // A socket bound to `local`, for a server.
  [[nodiscard]] static Result<Socket> bind(const Address& local);
  // A socket of the family of `remote`, connected to it; connecting sends nothing.
  [[nodiscard]] static Result<Socket> connect(const Address& remote);

  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  // Receives one datagram into `buffer` and its source address into `sender`; a datagram
  // longer than the buffer is cut without notice. Returns the number of bytes placed.
  [[nodiscard]] Result<std::size_t> receive_from(std::span<char> buffer, Address& sender) const;
  // Sends `payload` as one datagram to `to`.
  [[nodiscard]] Status send_to(std::string_view payload, const Address& to) const;

  // On a connected socket: sends one datagram to the peer.
  [[nodiscard]] Status send(std::string_view payload) const;
  // On a connected socket: receives one datagram, waiting as long as it takes.
  [[nodiscard]] Result<std::size_t> receive(std::span<char> buffer) const;
  // As receive(), but fails with a time-out error when nothing arrives within `timeout`.
  [[nodiscard]] Result<std::size_t> receive(std::span<char> buffer,
                                            std::chrono::milliseconds timeout) const;

  // The address the system gave this socket.
  [[nodiscard]] Result<Address> local_address() const;

  // Closes the socket; later calls fail.
  Status close();

 private:
  Socket(int fd, Address peer) noexcept;
  int fd_ = -1;
  Address peer_;  // the bound or connected address, for error descriptions
};

}  // namespace circle::net
