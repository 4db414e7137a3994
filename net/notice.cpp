/*
 * Opens a fresh socket for one datagram, sends it to a Unix-domain address built by hand and
 * closes the socket before judging the outcome, so no descriptor outlives a call.
 */
#include "net/notice.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "result/system_failure.hpp"

namespace circle::net {

Status send_local_datagram(std::string_view path, std::string_view text) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Using >= keeps one byte free for the terminating zero, which the zeroed address supplies;
  // abstract names share the limit though they need none.
  if (path.empty() || path.size() >= sizeof(address.sun_path)) {
    return Error(ErrorKind::address,
                 "local socket \"" + std::string(path) + "\": not a socket path");
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  if (path.front() == '@') {
    address.sun_path[0] = '\0';
  }
  // An abstract name is as long as it is; a path ends at its terminating zero.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() +
                                             (path.front() == '@' ? 0 : 1));
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    return system_failure("socket for \"" + std::string(path) + "\"", errno);
  }
  const ssize_t sent = ::sendto(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                                reinterpret_cast<const sockaddr*>(&address), length);
  // Saved before close, which may overwrite errno; the value means something only if the send
  // failed.
  const int code = errno;
  (void)::close(fd);
  if (sent < 0) {
    return system_failure("send to \"" + std::string(path) + "\"", code);
  }
  return {};
}

}  // namespace circle::net
