#include "net/net.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <utility>

namespace circle::net {
namespace {

// The system's reason for `code`, starting lower case like every other reason we report.
std::string system_reason(int code) {
  std::array<char, 256> text{};
  // The GNU strerror_r returns the message, which may or may not live in `text`.
  std::string reason = strerror_r(code, text.data(), text.size());
  if (!reason.empty() && reason.front() >= 'A' && reason.front() <= 'Z') {
    reason.front() = static_cast<char>(reason.front() - 'A' + 'a');
  }
  return reason;
}

const sockaddr_in& as_ipv4(const sockaddr* address) {
  return *reinterpret_cast<const sockaddr_in*>(address);
}
const sockaddr_in6& as_ipv6(const sockaddr* address) {
  return *reinterpret_cast<const sockaddr_in6*>(address);
}

bool is_wildcard(const Address& address) {
  if (address.family() == AF_INET) {
    return as_ipv4(address.data()).sin_addr.s_addr == htonl(INADDR_ANY);
  }
  if (address.family() == AF_INET6) {
    return IN6_IS_ADDR_UNSPECIFIED(&as_ipv6(address.data()).sin6_addr);
  }
  return false;
}

Address loopback(std::uint16_t port, int family) {
  if (family == AF_INET6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    return {reinterpret_cast<const sockaddr*>(&address), sizeof address};
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return {reinterpret_cast<const sockaddr*>(&address), sizeof address};
}

Address wildcard(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  return {reinterpret_cast<const sockaddr*>(&address), sizeof address};
}

// Appends `text` at `at` within `out`, as far as it fits.
char* append(char* at, char* end, std::string_view text) {
  const auto count = std::min<std::size_t>(text.size(), static_cast<std::size_t>(end - at));
  std::memcpy(at, text.data(), count);
  return at + count;
}

// A host and a port text, split the way network addresses are written.
struct HostPort {
  std::string_view host;
  std::string_view port;
};

Result<HostPort> split_host_port(std::string_view endpoint) {
  const auto fail = [&](std::string_view reason) {
    return Error("address " + std::string(endpoint) + ": " + std::string(reason));
  };
  const auto colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) {
    return fail("missing port in address");
  }
  std::string_view host;
  std::size_t host_start = 0;  // where '[' may no longer appear
  std::size_t port_start = 0;  // where ']' may no longer appear
  if (endpoint.front() == '[') {
    const auto close = endpoint.find(']');
    if (close == std::string_view::npos) {
      return fail("missing ']' in address");
    }
    if (close + 1 == endpoint.size()) {
      return fail("missing port in address");
    }
    if (close + 1 != colon) {
      return fail(endpoint[close + 1] == ':' ? "too many colons in address"
                                             : "missing port in address");
    }
    host = endpoint.substr(1, close - 1);
    host_start = 1;
    port_start = close + 1;
  } else {
    host = endpoint.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return fail("too many colons in address");
    }
  }
  if (endpoint.find('[', host_start) != std::string_view::npos) {
    return fail("unexpected '[' in address");
  }
  if (endpoint.find(']', port_start) != std::string_view::npos) {
    return fail("unexpected ']' in address");
  }
  return HostPort{host, endpoint.substr(colon + 1)};
}

Result<std::uint16_t> parse_port(std::string_view endpoint, std::string_view port) {
  if (port.empty()) {
    return std::uint16_t{0};
  }
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (error != std::errc() || end != port.data() + port.size() || value > 65535) {
      return Error("address " + std::string(endpoint) + ": invalid port");
    }
    return static_cast<std::uint16_t>(value);
  }
  const std::string name(port);
  servent entry{};
  servent* found = nullptr;
  std::array<char, 1024> scratch{};
  const int code =
      getservbyname_r(name.c_str(), "udp", &entry, scratch.data(), scratch.size(), &found);
  if (code != 0 || found == nullptr) {
    return Error("address " + std::string(endpoint) + ": unknown port");
  }
  return ntohs(static_cast<std::uint16_t>(found->s_port));
}

struct AddrinfoDeleter {
  void operator()(addrinfo* list) const noexcept { freeaddrinfo(list); }
};

Result<Address> lookup_host(std::string_view host, std::uint16_t port) {
  const std::string name(host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* raw = nullptr;
  int code = 0;
  do {
    code = getaddrinfo(name.c_str(), nullptr, &hints, &raw);
  } while (code == EAI_SYSTEM && errno == EINTR);
  const std::unique_ptr<addrinfo, AddrinfoDeleter> list(raw);
  if (code != 0) {
    std::string reason;
    if (code == EAI_NONAME || code == EAI_NODATA || code == EAI_ADDRFAMILY) {
      reason = "no such host";
    } else if (code == EAI_SYSTEM) {
      reason = system_reason(errno);
    } else {
      reason = gai_strerror(code);
      if (!reason.empty() && reason.front() >= 'A' && reason.front() <= 'Z') {
        reason.front() = static_cast<char>(reason.front() - 'A' + 'a');
      }
    }
    return Error("lookup " + name + ": " + reason);
  }
  const addrinfo* chosen = nullptr;
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      chosen = entry;
      break;
    }
    if (entry->ai_family == AF_INET6 && chosen == nullptr) {
      chosen = entry;
    }
  }
  if (chosen == nullptr) {
    return Error("lookup " + name + ": no such host");
  }
  sockaddr_storage storage{};
  std::memcpy(&storage, chosen->ai_addr, std::min<std::size_t>(chosen->ai_addrlen, sizeof storage));
  if (chosen->ai_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&storage)->sin_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port = htons(port);
  }
  return Address(reinterpret_cast<const sockaddr*>(&storage), chosen->ai_addrlen);
}

}  // namespace

Address::Address(const sockaddr* address, socklen_t size) noexcept
    : size_(std::min<socklen_t>(size, sizeof storage_)) {
  std::memcpy(&storage_, address, size_);
}

std::uint16_t Address::port() const noexcept {
  if (family() == AF_INET) {
    return ntohs(as_ipv4(data()).sin_port);
  }
  if (family() == AF_INET6) {
    return ntohs(as_ipv6(data()).sin6_port);
  }
  return 0;
}

std::string_view Address::format(std::span<char, kMaxAddressText> out) const noexcept {
  char* at = out.data();
  char* const end = out.data() + out.size();
  std::array<char, INET6_ADDRSTRLEN> ip{};
  if (family() == AF_INET) {
    inet_ntop(AF_INET, &as_ipv4(data()).sin_addr, ip.data(), ip.size());
    at = append(at, end, ip.data());
  } else if (family() == AF_INET6) {
    const sockaddr_in6& v6 = as_ipv6(data());
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], ip.data(), ip.size());
      at = append(at, end, ip.data());
    } else {
      inet_ntop(AF_INET6, &v6.sin6_addr, ip.data(), ip.size());
      at = append(at, end, "[");
      at = append(at, end, ip.data());
      if (v6.sin6_scope_id != 0) {
        at = append(at, end, "%");
        std::array<char, IF_NAMESIZE> zone{};
        if (if_indextoname(v6.sin6_scope_id, zone.data()) != nullptr) {
          at = append(at, end, zone.data());
        } else {
          at = std::to_chars(at, end, v6.sin6_scope_id).ptr;
        }
      }
      at = append(at, end, "]");
    }
  } else {
    return {};
  }
  at = append(at, end, ":");
  at = std::to_chars(at, end, port()).ptr;
  return {out.data(), static_cast<std::size_t>(at - out.data())};
}

std::string Address::to_string() const {
  std::array<char, kMaxAddressText> text{};
  return std::string(format(text));
}

bool operator==(const Address& a, const Address& b) noexcept {
  return PackedAddress(a) == PackedAddress(b);
}

PackedAddress::PackedAddress(const Address& address) noexcept {
  if (address.family() == AF_INET) {
    const sockaddr_in& v4 = as_ipv4(address.data());
    std::memcpy(ip_.data(), &v4.sin_addr, sizeof v4.sin_addr);
    port_ = ntohs(v4.sin_port);
    family_ = 4;
  } else if (address.family() == AF_INET6) {
    const sockaddr_in6& v6 = as_ipv6(address.data());
    std::memcpy(ip_.data(), &v6.sin6_addr, sizeof v6.sin6_addr);
    scope_ = v6.sin6_scope_id;
    port_ = ntohs(v6.sin6_port);
    family_ = 6;
  }
}

Result<Address> resolve(std::string_view endpoint) {
  auto split = split_host_port(endpoint);
  if (!split) {
    return split.error();
  }
  auto port = parse_port(endpoint, split->port);
  if (!port) {
    return port.error();
  }
  if (split->host.empty()) {
    return wildcard(*port);
  }
  return lookup_host(split->host, *port);
}

bool is_timeout(const Error& error) noexcept {
  return error.description().ends_with(kTimeoutReason);
}

namespace {

std::string describe(std::string_view operation, const Address& local, const Address* peer,
                     std::string_view reason) {
  std::string text(operation);
  text += " udp ";
  text += local.to_string();
  if (peer != nullptr) {
    text += "->";
    text += peer->to_string();
  }
  text += ": ";
  text += reason;
  return text;
}

Result<Address> socket_name(int fd) {
  sockaddr_storage storage{};
  socklen_t size = sizeof storage;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &size) != 0) {
    return Error(system_reason(errno));
  }
  return Address(reinterpret_cast<const sockaddr*>(&storage), size);
}

// A UDP socket that `attach` has bound or connected, with the local address the system gave
// it.
struct Attached {
  int fd;
  Address local;
};

// Opens a UDP socket of the family of `address`, hands it to `attach` (which returns 0 or the
// errno of `call`) and reads back its local address; on any failure the socket is closed and
// the error reads "VERB udp ADDRESS: CALL: reason".
template <class Attach>
Result<Attached> open_attached(const Address& address, std::string_view verb, std::string_view call,
                               const Attach& attach) {
  const auto fail = [&](std::string_view failed_call, std::string_view reason) {
    return Error(std::string(verb) + " udp " + address.to_string() + ": " +
                 std::string(failed_call) + ": " + std::string(reason));
  };
  const int fd = ::socket(address.family(), SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    return fail("socket", system_reason(errno));
  }
  if (const int code = attach(fd); code != 0) {
    ::close(fd);
    return fail(call, system_reason(code));
  }
  auto name = socket_name(fd);
  if (!name) {
    ::close(fd);
    return fail("getsockname", name.error().description());
  }
  return Attached{fd, *name};
}

}  // namespace

Socket::Socket(int fd, Address local, Address peer) noexcept
    : fd_(fd), local_(local), peer_(peer) {}

Socket::Socket(Socket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), local_(other.local_), peer_(other.peer_) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    (void)close();
    fd_ = std::exchange(other.fd_, -1);
    local_ = other.local_;
    peer_ = other.peer_;
  }
  return *this;
}

Socket::~Socket() {
  (void)close();
}

Error Socket::failure(std::string_view operation, const Address* peer,
                      std::string_view reason) const {
  const bool connected = peer != nullptr && peer->size() != 0;
  return Error(describe(operation, local_, connected ? peer : nullptr, reason));
}

Result<Socket> Socket::bind(const Address& local) {
  auto opened = open_attached(local, "listen", "bind", [&](int fd) {
    return ::bind(fd, local.data(), local.size()) == 0 ? 0 : errno;
  });
  if (!opened) {
    return opened.error();
  }
  return Socket(opened->fd, opened->local, Address());
}

Result<Socket> Socket::connect(const Address& remote) {
  const Address peer = is_wildcard(remote) ? loopback(remote.port(), remote.family()) : remote;
  auto opened = open_attached(peer, "dial", "connect", [&](int fd) {
    int code = 0;
    do {
      code = ::connect(fd, peer.data(), peer.size()) == 0 ? 0 : errno;
    } while (code == EINTR);
    return code;
  });
  if (!opened) {
    return opened.error();
  }
  return Socket(opened->fd, opened->local, peer);
}

Result<std::size_t> Socket::receive_from(std::span<char> buffer, Address& sender) const {
  if (fd_ < 0) {
    return failure("read", nullptr, "use of closed network connection");
  }
  for (;;) {
    sockaddr_storage storage{};
    socklen_t size = sizeof storage;
    const ssize_t count = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&storage), &size);
    if (count >= 0) {
      sender = Address(reinterpret_cast<const sockaddr*>(&storage), size);
      return static_cast<std::size_t>(count);
    }
    if (errno != EINTR) {
      return failure("read", nullptr, system_reason(errno));
    }
  }
}

Status Socket::send_to(std::string_view payload, const Address& to) const {
  if (fd_ < 0) {
    return failure("write", &to, "use of closed network connection");
  }
  for (;;) {
    if (::sendto(fd_, payload.data(), payload.size(), MSG_NOSIGNAL, to.data(), to.size()) >= 0) {
      return {};
    }
    if (errno != EINTR) {
      return failure("write", &to, system_reason(errno));
    }
  }
}

Status Socket::send(std::string_view payload) const {
  if (fd_ < 0) {
    return failure("write", &peer_, "use of closed network connection");
  }
  for (;;) {
    if (::send(fd_, payload.data(), payload.size(), MSG_NOSIGNAL) >= 0) {
      return {};
    }
    if (errno != EINTR) {
      return failure("write", &peer_, system_reason(errno));
    }
  }
}

Result<std::size_t> Socket::receive(std::span<char> buffer) const {
  if (fd_ < 0) {
    return failure("read", &peer_, "use of closed network connection");
  }
  for (;;) {
    const ssize_t count = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (count >= 0) {
      return static_cast<std::size_t>(count);
    }
    if (errno != EINTR) {
      return failure("read", &peer_, system_reason(errno));
    }
  }
}

Result<std::size_t> Socket::receive(std::span<char> buffer,
                                    std::chrono::milliseconds timeout) const {
  if (fd_ < 0) {
    return failure("read", &peer_, "use of closed network connection");
  }
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::max(timeout, std::chrono::milliseconds(0));
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd wait{fd_, POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      return failure("read", &peer_, system_reason(errno));
    }
    if (ready == 0) {
      return failure("read", &peer_, kTimeoutReason);
    }
    const ssize_t count = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (count >= 0) {
      return static_cast<std::size_t>(count);
    }
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return failure("read", &peer_, system_reason(errno));
    }
  }
}

Result<Address> Socket::local_address() const {
  if (fd_ < 0) {
    return failure("getsockname", nullptr, "use of closed network connection");
  }
  auto name = socket_name(fd_);
  if (!name) {
    return failure("getsockname", nullptr, name.error().description());
  }
  return name;
}

Status Socket::close() {
  if (fd_ < 0) {
    return {};
  }
  // The descriptor is released even when close reports EINTR, so it is never retried.
  const int code = ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
  if (code != 0 && code != EINTR) {
    return failure("close", nullptr, system_reason(code));
  }
  return {};
}

Error Socket::failure(std::string_view operation, const Address* peer, int code) const {
  return failure(operation, peer, system_reason(code));
}

}  // namespace circle::net
