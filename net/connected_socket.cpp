// ConnectedSocket: the client's socket, connected to its server.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <string>

#include "net/failure.hpp"
#include "net/net.hpp"
#include "net/wakeup.hpp"

namespace circle::net {

Result<ConnectedSocket> ConnectedSocket::connect(const Address& remote) {
  const Address peer = reachable_at(remote);
  // The function returns 0 or an errno code. An interrupted connect is repeated here, so EINTR
  // never reaches the caller as a failure.
  auto opened = SocketFile::open(peer, "connect", [](int fd, const Address& to) {
    int code = 0;
    do {
      code = ::connect(fd, to.data(), to.size()) == 0 ? 0 : errno;
    } while (code == EINTR);
    return code;
  });
  if (!opened) {
    return opened.error();
  }
  return ConnectedSocket(std::move(*opened), peer);
}

Status ConnectedSocket::send(std::string_view payload) const {
  if (file_.fd() < 0) {
    return closed_failure(file_.action("send", &peer_, nullptr));
  }
  for (;;) {
    // MSG_NOSIGNAL turns a broken connection into an error code; without it SIGPIPE could end the
    // process.
    if (::send(file_.fd(), payload.data(), payload.size(), MSG_NOSIGNAL) >= 0) {
      return {};
    }
    if (errno != EINTR) {
      return system_failure(file_.action("send", &peer_, nullptr), errno);
    }
  }
}

Result<std::size_t> ConnectedSocket::receive(std::span<char> buffer) const {
  if (file_.fd() < 0) {
    return closed_failure(file_.action("recv", nullptr, &peer_));
  }
  for (;;) {
    const ssize_t count = ::recv(file_.fd(), buffer.data(), buffer.size(), 0);
    // A count of 0 is a success too: an empty datagram.
    if (count >= 0) {
      return static_cast<std::size_t>(count);
    }
    if (errno != EINTR) {
      return system_failure(file_.action("recv", nullptr, &peer_), errno);
    }
  }
}

// The result has three forms: a failure, an empty optional for a wake-up, or a byte count. An
// optional holding 0 is an empty datagram, not a wake-up.
Result<std::optional<std::size_t>> ConnectedSocket::receive_or_wake(std::span<char> buffer,
                                                                    const Wakeup& wakeup) const {
  if (file_.fd() < 0) {
    return closed_failure(file_.action("recv", nullptr, &peer_));
  }
  for (;;) {
    // Built anew in each pass; the -1 below means the poll has no time limit.
    std::array<pollfd, 2> ready{{{file_.fd(), POLLIN, 0}, {wakeup.fd_, POLLIN, 0}}};
    if (::poll(ready.data(), ready.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return system_failure(file_.action("poll", nullptr, &peer_), errno);
    }
    // The wake-up is looked at first, so when both are ready it wins and the datagram stays queued
    // for the next call. Error flags on the descriptor also lead here, where the read reports
    // them.
    if (ready[1].revents != 0) {
      std::uint64_t signals = 0;
      // Taking the signal back; another thread's read would have taken it already (EAGAIN).
      if (::read(wakeup.fd_, &signals, sizeof signals) < 0 && errno != EAGAIN && errno != EINTR) {
        return system_failure("read a wake-up", errno);
      }
      return std::optional<std::size_t>();
    }
    Result<std::optional<std::size_t>> received = file_.receive_waiting(buffer, peer_);
    // An empty optional means that no datagram was there to take despite the poll, so the loop
    // waits again rather than report a wake-up that never came.
    if (!received || received->has_value()) {
      return received;
    }
  }
}

}  // namespace circle::net
