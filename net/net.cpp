/*
 * Turns endpoint texts into socket addresses and back, compares addresses by meaning, and owns the
 * descriptor that both kinds of socket are built on. resolve() and parse_address() share one path:
 * split the text, read the port, let getaddrinfo read the host, then put the port into the address
 * it gave. Comparison goes through unmapped() and PackedAddress, so an IPv4 address carried in
 * IPv6 equals the plain one. A SocketFile comes from open() with a bound or connected descriptor;
 * close() or a move sets fd_ to -1, which receive() and local_address() check first.
 */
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
#include <string>
#include <utility>

#include "net/failure.hpp"
#include "text/decimal.hpp"

namespace circle::net {
namespace {

// The caller must have seen AF_INET as the family first: the cast checks nothing, and other bytes
// would be read as an IPv4 address.
const sockaddr_in& as_ipv4(const sockaddr* address) {
  return *reinterpret_cast<const sockaddr_in*>(address);
}
const sockaddr_in6& as_ipv6(const sockaddr* address) {
  return *reinterpret_cast<const sockaddr_in6*>(address);
}

Address wildcard(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  return {reinterpret_cast<const sockaddr*>(&address), sizeof address};
}

// An empty address has family 0 and ends at the last return, so reachable_at() hands it back
// unchanged.
bool is_wildcard(const Address& address) {
  if (address.family() == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(address.data())->sin_addr.s_addr ==
           htonl(INADDR_ANY);
  }
  if (address.family() == AF_INET6) {
    return IN6_IS_ADDR_UNSPECIFIED(
        &reinterpret_cast<const sockaddr_in6*>(address.data())->sin6_addr);
  }
  return false;
}

// A family other than AF_INET6 gets 127.0.0.1. reachable_at() calls this only for a wildcard,
// which is_wildcard() finds only in the two IP families.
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

// Appends `text` at `at` within `out`, as far as it fits.
char* append(char* at, char* end, std::string_view text) {
  // A text that doesn't fit is cut at `end`. `at` must not be past `end`, or the difference would
  // turn into a huge count.
  const auto count = std::min<std::size_t>(text.size(), static_cast<std::size_t>(end - at));
  std::memcpy(at, text.data(), count);
  return at + count;
}

// A host and a port text, split the way network addresses are written.
struct HostPort {
  std::string_view host;
  std::string_view port;
};

// How every failure to resolve `endpoint` begins: `resolve "ENDPOINT": `.
std::string resolving(std::string_view endpoint) {
  std::string text = "resolve \"";
  text.append(endpoint).append("\": ");
  return text;
}

Error bad_endpoint(std::string_view endpoint, std::string_view reason) {
  return Error(ErrorKind::address, resolving(endpoint).append(reason));
}

// The views returned point into `endpoint` and live no longer than its characters. "[::1]:6000"
// has its "]" at 4 and its last colon at 5, which gives host "::1" and port "6000". "::1:6000" is
// refused, since nothing tells where the address ends and the port begins.
Result<HostPort> split_host_port(std::string_view endpoint) {
  const auto fail = [&](std::string_view reason) { return bad_endpoint(endpoint, reason); };
  constexpr std::string_view kNoPort = "no \":port\" after the host";
  constexpr std::string_view kColons = "more than one \":\" outside square brackets";
  const auto colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) {
    return fail(kNoPort);
  }
  std::string_view host;
  std::size_t host_start = 0;  // where '[' may no longer appear
  std::size_t port_start = 0;  // where ']' may no longer appear
  // front() needs a text that isn't empty, which the colon found above guarantees.
  if (endpoint.front() == '[') {
    const auto close = endpoint.find(']');
    if (close == std::string_view::npos) {
      return fail("\"[\" without a closing \"]\"");
    }
    if (close + 1 == endpoint.size()) {
      return fail(kNoPort);
    }
    // The last colon must directly follow the bracket. In "[::1]6000" it is one inside the
    // brackets, so the port is missing; in "[::1]:60:0" a colon does follow the bracket but a
    // later one exists, so there are too many.
    if (close + 1 != colon) {
      return fail(endpoint[close + 1] == ':' ? kColons : kNoPort);
    }
    host = endpoint.substr(1, close - 1);
    host_start = 1;
    port_start = close + 1;
  } else {
    host = endpoint.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return fail(kColons);
    }
  }
  // For a bracketed host the search starts after its own "[", so only a second one is refused;
  // otherwise it covers the whole text. The search for "]" below works the same way, starting
  // after the closing bracket.
  if (endpoint.find('[', host_start) != std::string_view::npos) {
    return fail("\"[\" where no IPv6 host begins");
  }
  if (endpoint.find(']', port_start) != std::string_view::npos) {
    return fail("\"]\" where no IPv6 host ends");
  }
  return HostPort{host, endpoint.substr(colon + 1)};
}

// Tries decimal digits first and a UDP service name only when the text isn't a number. An empty
// port, as in "host:", is 0. The result is in host byte order, so callers apply htons() when they
// store it.
Result<std::uint16_t> parse_port(std::string_view endpoint, std::string_view port) {
  if (port.empty()) {
    return std::uint16_t{0};
  }
  if (const auto number = text::read_digits<unsigned>(port);
      number.status != text::DecimalStatus::not_a_number) {
    // A number that failed to read is reported as too large as well, so a run of digits that
    // overflows gets the same message as "70000".
    if (!number.ok() || number.value > 65535) {
      return bad_endpoint(endpoint, "port " + std::string(port) + " is above 65535");
    }
    return static_cast<std::uint16_t>(number.value);
  }
  const std::string name(port);
  servent entry{};
  servent* found = nullptr;
  std::array<char, 1024> scratch{};
  // The _r form keeps its strings in `scratch` rather than in static storage shared between
  // threads. An unknown name can come back as code 0 with a null `found`, so both are tested.
  const int code =
      getservbyname_r(name.c_str(), "udp", &entry, scratch.data(), scratch.size(), &found);
  if (code != 0 || found == nullptr) {
    return bad_endpoint(endpoint,
                        "port \"" + name + "\" is neither a number nor a UDP service name");
  }
  // s_port is an int that holds the port in network byte order, hence the narrowing before
  // ntohs().
  return ntohs(static_cast<std::uint16_t>(found->s_port));
}

// unique_ptr doesn't call its deleter for a null pointer, so freeaddrinfo() gets only real lists.
struct AddrinfoDeleter {
  void operator()(addrinfo* list) const noexcept { freeaddrinfo(list); }
};

Result<Address> lookup_host(std::string_view endpoint, std::string_view host, std::uint16_t port) {
  // getaddrinfo needs a terminated string, which a view into the endpoint isn't.
  const std::string name(host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type and protocol keeps the list from repeating each address for stream and
  // raw sockets.
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* raw = nullptr;
  int code = 0;
  // errno means something only when the code is EAI_SYSTEM; the other codes carry their own
  // reason, which gai_strerror() words.
  do {
    code = getaddrinfo(name.c_str(), nullptr, &hints, &raw);
  } while (code == EAI_SYSTEM && errno == EINTR);
  const std::unique_ptr<addrinfo, AddrinfoDeleter> list(raw);
  if (code == EAI_SYSTEM) {
    return system_failure(resolving(endpoint) + "getaddrinfo", errno);
  }
  if (code != 0) {
    return bad_endpoint(endpoint, std::string("getaddrinfo: ") + gai_strerror(code));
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
    return bad_endpoint(endpoint, "getaddrinfo: no IPv4 or IPv6 address");
  }
  sockaddr_storage storage{};
  std::memcpy(&storage, chosen->ai_addr, std::min<std::size_t>(chosen->ai_addrlen, sizeof storage));
  // getaddrinfo was given no service, so the port is filled in here. The loop chose only AF_INET
  // or AF_INET6, so the other branch is IPv6.
  if (chosen->ai_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&storage)->sin_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port = htons(port);
  }
  // The constructor copies the bytes, so the result outlives `list`, which is freed on return.
  return Address(reinterpret_cast<const sockaddr*>(&storage), chosen->ai_addrlen);
}

}  // namespace

Error closed_failure(std::string what) {
  what += ": the socket is closed";
  return Error(ErrorKind::closed, std::move(what));
}

// An oversized `size` is cut to the storage, and bytes beyond a short one stay zero from the
// member's initializer. `address` must have at least size_ readable bytes.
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

namespace {

// Writes `address` at the start of `out`: format() when `exact` is false, format_exact()
// when it is true.
std::string_view write_address(const Address& address, std::span<char, kMaxAddressText> out,
                               bool exact) noexcept {
  // Every piece advances `at` and stops at `end`, so nothing is written past `out`. The text isn't
  // terminated, and the view returned points into the caller's buffer.
  char* at = out.data();
  char* const end = out.data() + out.size();
  std::array<char, INET6_ADDRSTRLEN> ip{};
  if (address.family() == AF_INET) {
    inet_ntop(AF_INET, &as_ipv4(address.data()).sin_addr, ip.data(), ip.size());
    at = append(at, end, ip.data());
  } else if (address.family() == AF_INET6) {
    const sockaddr_in6& v6 = as_ipv6(address.data());
    if (!exact && IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], ip.data(), ip.size());
      at = append(at, end, ip.data());
    } else {
      inet_ntop(AF_INET6, &v6.sin6_addr, ip.data(), ip.size());
      at = append(at, end, "[");
      at = append(at, end, ip.data());
      if (v6.sin6_scope_id != 0) {
        at = append(at, end, "%");
        std::array<char, IF_NAMESIZE> zone{};
        // The lookup fails when the interface no longer exists; the number is then written in
        // place of the name.
        if (!exact && if_indextoname(v6.sin6_scope_id, zone.data()) != nullptr) {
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
  at = std::to_chars(at, end, address.port()).ptr;
  return {out.data(), static_cast<std::size_t>(at - out.data())};
}

}  // namespace

std::string_view Address::format(std::span<char, kMaxAddressText> out) const noexcept {
  return write_address(*this, out, false);
}

std::string_view Address::format_exact(std::span<char, kMaxAddressText> out) const noexcept {
  return write_address(*this, out, true);
}

// The view points into the local array, so the text must be copied out before returning.
std::string Address::to_string() const {
  std::array<char, kMaxAddressText> text{};
  return std::string(format(text));
}

bool operator==(const Address& a, const Address& b) noexcept {
  return PackedAddress(a) == PackedAddress(b);
}

// The IPv6 scope and flow label are dropped, as IPv4 has no place for them.
Address unmapped(const Address& address) noexcept {
  if (address.family() != AF_INET6) {
    return address;
  }
  const sockaddr_in6& v6 = as_ipv6(address.data());
  if (!IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
    return address;
  }
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  // Both fields are in network byte order, so the port is copied without conversion.
  v4.sin_port = v6.sin6_port;
  std::memcpy(&v4.sin_addr, &v6.sin6_addr.s6_addr[12], sizeof v4.sin_addr);
  return {reinterpret_cast<const sockaddr*>(&v4), sizeof v4};
}

Address reachable_at(const Address& local) noexcept {
  return is_wildcard(local) ? loopback(local.port(), local.family()) : local;
}

bool same_endpoint(const Address& a, const Address& b) noexcept {
  return unmapped(a) == unmapped(b);
}

PackedAddress::PackedAddress(const Address& given) noexcept {
  const Address address = unmapped(given);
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

// host() has already cleared the port. The last 8 bytes go too for IPv6, so 2001:db8:1:2:3:4:5:6
// becomes 2001:db8:1:2::. The scope stays, so link-local senders on different interfaces remain
// distinct.
PackedAddress PackedAddress::network() const noexcept {
  PackedAddress network = host();
  // An IPv4 address carried in IPv6 is packed as the IPv4 address, so family 6 is a real
  // IPv6 address.
  if (family_ == 6) {
    std::fill(network.ip_.begin() + 8, network.ip_.end(), std::uint8_t{0});
  }
  return network;
}

// The port is read before the host is looked up, so a bad port fails without waiting for name
// resolution.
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
  return lookup_host(endpoint, split->host, *port);
}

Result<Address> parse_address(std::string_view text) {
  auto split = split_host_port(text);
  if (!split) {
    return split.error();
  }
  const std::string_view port = split->port;
  // This test comes before parse_port(), which would otherwise look the text up as a service name.
  if (text::read_digits<unsigned>(port).status == text::DecimalStatus::not_a_number) {
    return bad_endpoint(text, "port \"" + std::string(port) + "\" is not a number");
  }
  auto number = parse_port(text, port);
  if (!number) {
    return number.error();
  }
  const std::string host(split->host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  // With this flag getaddrinfo only parses the text and never asks a name server; a host name
  // fails.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* raw = nullptr;
  // An empty host is a failure here, whereas resolve() takes it as the wildcard address.
  const int code = host.empty() ? EAI_NONAME : getaddrinfo(host.c_str(), nullptr, &hints, &raw);
  const std::unique_ptr<addrinfo, AddrinfoDeleter> list(raw);
  // An IPv6 address must be in brackets and an IPv4 one must not, as both forms write them.
  const bool bracketed = text.front() == '[';
  if (code != 0 || list == nullptr || (list->ai_family == AF_INET6) != bracketed) {
    return bad_endpoint(text, "\"" + host + "\" is not an IP address");
  }
  // Copying the whole socket address keeps the interface index that getaddrinfo read after "%";
  // only the port is still to be set.
  sockaddr_storage storage{};
  std::memcpy(&storage, list->ai_addr, std::min<std::size_t>(list->ai_addrlen, sizeof storage));
  if (list->ai_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&storage)->sin_port = htons(*number);
  } else {
    reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port = htons(*number);
  }
  return Address(reinterpret_cast<const sockaddr*>(&storage), list->ai_addrlen);
}

namespace {

// The socket's local address; a failure's description is `what`, which names the call and
// the socket, and the system's reason.
Result<Address> socket_name(int fd, std::string what) {
  sockaddr_storage storage{};
  // Goes in as the room available and comes back as the length of the address.
  socklen_t size = sizeof storage;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &size) != 0) {
    return system_failure(std::move(what), errno);
  }
  return Address(reinterpret_cast<const sockaddr*>(&storage), size);
}

}  // namespace

// The source is left with -1, so its destructor closes nothing. It keeps its local_, which its
// later failures still name.
SocketFile::SocketFile(SocketFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), local_(other.local_) {}

SocketFile& SocketFile::operator=(SocketFile&& other) noexcept {
  // Without this test, assigning a socket to itself would close its descriptor and leave it at -1.
  // Otherwise the descriptor held so far is closed before the new one is taken, and a failure to
  // close it is dropped.
  if (this != &other) {
    (void)close();
    fd_ = std::exchange(other.fd_, -1);
    local_ = other.local_;
  }
  return *this;
}

SocketFile::~SocketFile() {
  (void)close();
}

// Until the SocketFile is built at the end, the descriptor is a bare int that nothing closes, so
// each return after socket() succeeds must close it first.
Result<SocketFile> SocketFile::open(const Address& address, std::string_view call,
                                    int (*attach)(int fd, const Address& address)) {
  std::string attaching(call);
  attaching.append(" to ").append(address.to_string());
  // SOCK_CLOEXEC keeps the descriptor from leaking into programs this process starts.
  const int fd = ::socket(address.family(), SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    return system_failure("socket for " + attaching, errno);
  }
  // `attach` returns its errno as a value, so the close() that follows can't overwrite it.
  if (const int code = attach(fd, address); code != 0) {
    ::close(fd);
    return system_failure(std::move(attaching), code);
  }
  auto name = socket_name(fd, "getsockname after " + attaching);
  if (!name) {
    ::close(fd);
    return name.error();
  }
  return SocketFile(fd, *name);
}

// `to` takes precedence over `from`. An empty `from`, as BoundSocket passes it, counts as none,
// because there is no peer to name.
std::string SocketFile::action(std::string_view call, const Address* to,
                               const Address* from) const {
  std::string text(call);
  if (to != nullptr) {
    text.append(" to ").append(to->to_string()).append(" from ");
  } else if (from != nullptr && from->size() != 0) {
    text.append(" from ").append(from->to_string()).append(" on ");
  } else {
    text.append(" on ");
  }
  text.append(local_.to_string());
  return text;
}

Result<std::size_t> SocketFile::receive(std::span<char> buffer, std::chrono::milliseconds timeout,
                                        const Address& from) const {
  if (fd_ < 0) {
    return closed_failure(action("recv", nullptr, &from));
  }
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, so interrupted polls and wake-ups without a datagram don't
  // lengthen the wait. A negative timeout counts as 0.
  const auto deadline = Clock::now() + std::max(timeout, std::chrono::milliseconds(0));
  for (;;) {
    // Rounding up matters: with 0.4 ms left, rounding down would poll for 0 ms and report a
    // timeout before the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd wait{fd_, POLLIN, 0};
    // A negative value would make poll wait forever, so a passed deadline becomes 0. That still
    // looks once, so a timeout of 0 picks up a datagram already waiting.
    const int ready = ::poll(&wait, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      return system_failure(action("poll", nullptr, &from), errno);
    }
    if (ready == 0) {
      return Error(ErrorKind::timeout, action("recv", nullptr, &from) +
                                           ": nothing arrived within " +
                                           std::to_string(timeout.count()) + " ms");
    }
    // poll also returns a positive count for a pending socket error. The event bits aren't
    // examined, because recv then fails with that error, such as ECONNREFUSED.
    const Result<std::optional<std::size_t>> received = receive_waiting(buffer, from);
    if (!received) {
      return received.error();
    }
    if (received->has_value()) {
      return **received;
    }
  }
}

Result<std::optional<std::size_t>> SocketFile::receive_waiting(std::span<char> buffer,
                                                               const Address& from) const {
  // MSG_DONTWAIT is needed even after poll: the system may drop a datagram it has announced, for
  // example on a bad checksum, and a blocking recv would then outlast the caller's timeout.
  const ssize_t count = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
  // 0 is an empty datagram, not the end of a stream, and is returned as a value so that it differs
  // from nothing waiting.
  if (count >= 0) {
    return std::optional<std::size_t>(static_cast<std::size_t>(count));
  }
  if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
    return system_failure(action("recv", nullptr, &from), errno);
  }
  return std::optional<std::size_t>();
}

Result<Address> SocketFile::local_address() const {
  if (fd_ < 0) {
    return closed_failure(action("getsockname", nullptr, nullptr));
  }
  // Asks the system again rather than returning local_, which holds the address read when the
  // socket was opened.
  return socket_name(fd_, action("getsockname", nullptr, nullptr));
}

Status SocketFile::close() {
  // Closing twice, or closing a socket that was moved from, succeeds and does nothing; the
  // destructor and move assignment rely on this.
  if (fd_ < 0) {
    return {};
  }
  // The descriptor is released even when close reports EINTR, so it is never retried.
  const int code = ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
  // EINTR counts as success. After other failures fd_ is -1 as well, so the socket is closed to
  // later calls whatever this returns.
  if (code != 0 && code != EINTR) {
    return system_failure(action("close", nullptr, nullptr), code);
  }
  return {};
}

}  // namespace circle::net
