// UDP sockets, name resolution and address text: the only code that calls the socket API.
// Every call returns a Result whose failure has a kind (ErrorKind::system with the errno of
// the failed call, timeout, closed or address) and a description that names the call, the
// addresses involved and the reason, as strerror gives it for a system failure: for example
// "recv from 127.0.0.1:6000 on 127.0.0.1:41234: Connection refused". Interrupted calls (EINTR)
// are retried inside.
#pragma once

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result/result.hpp"

namespace circle::net {

class DatagramBatch;
class ReplyBatch;
class StopSignals;
struct BufferSizes;
class Wakeup;

// The longest address text: "[", an IPv6 address with an IPv4 tail (45), "%", an interface
// name (15), "]:", a port (5).
inline constexpr std::size_t kMaxAddressText = 72;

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
  // The port in host byte order; 0 for an empty address.
  [[nodiscard]] std::uint16_t port() const noexcept;

  // "IP:port" for IPv4, "[IPv6]:port" for IPv6, as the event log shows a sender. An IPv6
  // address that carries an IPv4 address ("::ffff:a.b.c.d") is shown as that IPv4 address;
  // a link-local one gets its interface ("[fe80::1%eth0]:port"). An empty address is "".
  [[nodiscard]] std::string to_string() const;
  // The same text written at the start of `out`, without allocating.
  std::string_view format(std::span<char, kMaxAddressText> out) const noexcept;
  // The address in a form that parse_address() reads back to an equal address, written at the
  // start of `out`: as format(), except that an IPv6 address that carries an IPv4 address
  // keeps its IPv6 form ("[::ffff:a.b.c.d]:port") and an interface is its number
  // ("[fe80::1%2]:port"). This is how a state file keeps a sender.
  std::string_view format_exact(std::span<char, kMaxAddressText> out) const noexcept;

  // Same family, address and port.
  friend bool operator==(const Address& a, const Address& b) noexcept;

 private:
  sockaddr_storage storage_{};
  socklen_t size_ = 0;
};

// The address by what it means: an IPv6 address that carries an IPv4 address
// ("[::ffff:a.b.c.d]:port"), as a socket listening on "[::]" sees an IPv4 sender, is that IPv4
// address with the same port, as a socket on "0.0.0.0" sees the same sender; any other
// address is itself.
[[nodiscard]] Address unmapped(const Address& address) noexcept;

// Where a datagram reaches a socket bound to `local`: that address, or for a wildcard address
// (0.0.0.0, ::) the loopback address of its family, with the same port.
[[nodiscard]] Address reachable_at(const Address& local) noexcept;

// True when `a` and `b` are the same endpoint by what they mean: equal once unmapped().
[[nodiscard]] bool same_endpoint(const Address& a, const Address& b) noexcept;

// An address in 24 bytes, for remembering who sent what: it compares like the Address it was
// made from by what that means (same_endpoint()), but cannot be sent to.
class PackedAddress {
 public:
  PackedAddress() = default;
  explicit PackedAddress(const Address& address) noexcept;

  // The same address with port 0: what all the sockets of one host have in common.
  [[nodiscard]] PackedAddress host() const noexcept {
    PackedAddress host = *this;
    host.port_ = 0;
    return host;
  }

  // What one sender holds, whatever its port and its address within: an IPv4 address (also
  // one carried in IPv6 as "::ffff:a.b.c.d", which is packed as that IPv4 address), or the /64
  // network of an IPv6 address, which a single host is commonly given whole. Rates per sender
  // are counted by this.
  [[nodiscard]] PackedAddress network() const noexcept;

  friend bool operator==(const PackedAddress&, const PackedAddress&) = default;
  // Lets a packed address key a hash table.
  template <class H>
  friend H AbslHashValue(H state, const PackedAddress& address) {
    return H::combine(std::move(state), address.ip_, address.scope_, address.port_,
                      address.family_);
  }

 private:
  std::array<std::uint8_t, 16> ip_{};  // IPv4 in the first four bytes
  std::uint32_t scope_ = 0;            // IPv6 interface index
  std::uint16_t port_ = 0;
  std::uint8_t family_ = 0;  // 4, 6 or 0 for an empty address
};

// Resolves an endpoint text "host:port" on the "udp" network: the host is an IPv4 address,
// an IPv6 address in square brackets, or a name (an IPv4 address of the name is preferred);
// an empty host is the IPv4 wildcard address. The port is 0 to 65535 in decimal or a service
// name. A malformed text, a missing or bad port or an unknown host is an ErrorKind::address
// failure such as `resolve "127.0.0.1": no ":port" after the host` or
// `resolve "nosuchhost:6000": getaddrinfo: Name or service not known`.
[[nodiscard]] Result<Address> resolve(std::string_view endpoint);

// Reads an address as Address::format_exact() (or format()) writes it, numbers only: an IPv4
// address, or an IPv6 address in square brackets with an optional "%" and interface (a name
// or a number), then ":" and a port of decimal digits. Anything else, host names included, is
// an ErrorKind::address failure that reads like resolve()'s.
[[nodiscard]] Result<Address> parse_address(std::string_view text);

// What both kinds of socket below hold: the descriptor, closed when destroyed, and the local
// address the system gave it. For net's own use.
class SocketFile {
 public:
  SocketFile() = default;
  SocketFile(SocketFile&& other) noexcept;
  SocketFile& operator=(SocketFile&& other) noexcept;
  SocketFile(const SocketFile&) = delete;
  SocketFile& operator=(const SocketFile&) = delete;
  ~SocketFile();

  // Opens a UDP socket of the family of `address` and hands it to `attach`, which binds or
  // connects it as `call` and returns 0 or the call's errno; then reads back its local
  // address. On any failure the socket is closed and the error reads "CALL to ADDRESS:
  // reason", "socket for CALL to ADDRESS: reason" or "getsockname after CALL to ADDRESS:
  // reason".
  [[nodiscard]] static Result<SocketFile> open(const Address& address, std::string_view call,
                                               int (*attach)(int fd, const Address& address));

  [[nodiscard]] int fd() const noexcept { return fd_; }
  // The local address the system gave the socket when it was opened.
  [[nodiscard]] const Address& opened_at() const noexcept { return local_; }
  // What `call` was doing, as the description of its failure begins: "CALL to TO from LOCAL"
  // for a send to `to`, "CALL from FROM on LOCAL" for a receive from a connected `from`, and
  // "CALL on LOCAL" otherwise.
  [[nodiscard]] std::string action(std::string_view call, const Address* to,
                                   const Address* from) const;
  // Receives one datagram, as `from` sent it (the peer of a connected socket; the empty
  // address for any sender), or fails with an ErrorKind::timeout failure when nothing arrives
  // within `timeout`.
  [[nodiscard]] Result<std::size_t> receive(std::span<char> buffer,
                                            std::chrono::milliseconds timeout,
                                            const Address& from) const;
  // After poll reported the socket readable: receives the datagram waiting, without waiting;
  // nothing when none is waiting after all, so the caller polls again.
  [[nodiscard]] Result<std::optional<std::size_t>> receive_waiting(std::span<char> buffer,
                                                                   const Address& from) const;
  // The address the system gave the socket.
  [[nodiscard]] Result<Address> local_address() const;
  // Closes the socket; later calls fail with an ErrorKind::closed failure.
  Status close();

 private:
  SocketFile(int fd, Address local) noexcept : fd_(fd), local_(local) {}

  int fd_ = -1;
  Address local_;  // for error descriptions
};

// A server's UDP socket, bound to its address: it receives from any sender and answers each
// one, a datagram at a time or in batches (net/batch.hpp). Closes itself when destroyed. Its
// calls keep no state of their own beside the descriptor, so several threads may send on it
// at once, each with a batch of its own and each datagram leaving whole, while one thread
// receives. Defined in bound_socket.cpp.
class BoundSocket {
 public:
  // A socket bound to `local`. The port is never shared with another socket.
  [[nodiscard]] static Result<BoundSocket> bind(const Address& local);

  // Receives one datagram into `buffer` and its source address into `sender`; a datagram
  // longer than the buffer is cut without notice. Returns the number of bytes placed.
  [[nodiscard]] Result<std::size_t> receive_from(std::span<char> buffer, Address& sender) const;
  // Sends `payload` as one datagram to `to`.
  [[nodiscard]] Status send_to(std::string_view payload, const Address& to) const;
  // Receives one datagram from any sender, or fails with an ErrorKind::timeout failure when
  // nothing arrives within `timeout`; a datagram longer than the buffer is cut.
  [[nodiscard]] Result<std::size_t> receive(std::span<char> buffer,
                                            std::chrono::milliseconds timeout) const {
    return file_.receive(buffer, timeout, Address());
  }

  // Receives into `batch`: waits as long as it takes for one datagram, then takes those that
  // are already waiting, up to the batch's capacity, each with its source address; a datagram
  // longer than a slot is cut, and the batch tells so (DatagramBatch::cut()). Fails as
  // receive_from() does, placing nothing.
  [[nodiscard]] Status receive_batch(DatagramBatch& batch) const;
  // Sends every datagram of `replies` to its destination, in order, in one system call unless
  // some fail: a datagram that cannot be sent gets the failure send_to() would give as its
  // outcome, and the ones after it are still sent. Returns the number that failed.
  [[nodiscard]] std::size_t send_batch(ReplyBatch& replies) const;
  // As receive_batch(), but a stop signal (net/signals.hpp) ends the wait as well: returns
  // the datagrams placed and 0, or the number of a stop signal that has come, with the
  // datagrams that were queued before it (perhaps none), which are still to be handled.
  [[nodiscard]] Result<int> receive_batch(DatagramBatch& batch, const StopSignals& stop) const;

  // The address the system gave this socket.
  [[nodiscard]] Result<Address> local_address() const { return file_.local_address(); }
  // The socket's descriptor, for waiting on it beside another door of the server (the XDP
  // path's ring); only this class receives from it.
  [[nodiscard]] int descriptor() const noexcept { return file_.fd(); }
  // Closes the socket; later calls fail with an ErrorKind::closed failure.
  Status close() { return file_.close(); }

 private:
  friend class StopSignals;
  friend Result<std::vector<BoundSocket>> bind_group(const Address& local, std::size_t count);
  friend Result<BufferSizes> set_buffer_sizes(const BoundSocket& socket, std::size_t bytes);
  explicit BoundSocket(SocketFile file) noexcept : file_(std::move(file)) {}

  SocketFile file_;
};

// A client's UDP socket, connected to its server: it sends to that one peer and receives only
// from it, waiting as long as it takes, for a time, or until a wake-up (net/wakeup.hpp).
// Closes itself when destroyed. One thread may send while another receives. Defined in
// connected_socket.cpp.
class ConnectedSocket {
 public:
  // A socket of the family of `remote`, connected to it; connecting sends nothing. A wildcard
  // address (0.0.0.0, ::) means the loopback address of its family.
  [[nodiscard]] static Result<ConnectedSocket> connect(const Address& remote);

  // Sends one datagram to the peer.
  [[nodiscard]] Status send(std::string_view payload) const;
  // Receives one datagram, waiting as long as it takes. A datagram longer than the buffer is
  // cut. When an earlier datagram could not be delivered the receive fails with the system
  // error ECONNREFUSED.
  [[nodiscard]] Result<std::size_t> receive(std::span<char> buffer) const;
  // As receive(), but fails with an ErrorKind::timeout failure when nothing arrives within
  // `timeout`.
  [[nodiscard]] Result<std::size_t> receive(std::span<char> buffer,
                                            std::chrono::milliseconds timeout) const {
    return file_.receive(buffer, timeout, peer_);
  }
  // As receive(), waiting as long as it takes, unless `wakeup` is signalled first or has been
  // since it last woke a receive: then it returns nothing, at once, and takes the signal back.
  // A datagram that is waiting as well stays for the next receive.
  [[nodiscard]] Result<std::optional<std::size_t>> receive_or_wake(std::span<char> buffer,
                                                                   const Wakeup& wakeup) const;

  // The address the system gave this socket.
  [[nodiscard]] Result<Address> local_address() const { return file_.local_address(); }
  // Closes the socket; later calls fail with an ErrorKind::closed failure.
  Status close() { return file_.close(); }

 private:
  ConnectedSocket(SocketFile file, Address peer) noexcept : file_(std::move(file)), peer_(peer) {}

  SocketFile file_;
  Address peer_;  // the connected address
};

// The sockets of a server's workers: `count` sockets bound to `local` in one SO_REUSEPORT
// group, all bound before any is used, so that the system spreads the senders over them by
// their address and port. When the port of `local` is 0, the first socket's port is every
// socket's. A count of 1 is one socket as BoundSocket::bind() makes it, never shared. Defined in
// bound_socket.cpp.
[[nodiscard]] Result<std::vector<BoundSocket>> bind_group(const Address& local, std::size_t count);

// The bytes of a socket's receive and send buffers, as the system keeps them for datagrams.
struct BufferSizes {
  std::size_t receive = 0;
  std::size_t send = 0;
};
// Asks for `bytes` of receive buffer and of send buffer on `socket` (SO_RCVBUF, SO_SNDBUF);
// returns what the system gave, which it caps at net.core.rmem_max and net.core.wmem_max.
[[nodiscard]] Result<BufferSizes> set_buffer_sizes(const BoundSocket& socket, std::size_t bytes);

}  // namespace circle::net
