#include "net/wakeup.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "net/failure.hpp"
#include "net/net.hpp"

namespace circle::net {

Result<Wakeup> Wakeup::create() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    return system_failure("eventfd for a wake-up", errno);
  }
  return Wakeup(fd);
}

Wakeup::Wakeup(Wakeup&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

// Closing an event counter has nothing to flush, so its outcome tells nothing worth reporting.
Wakeup& Wakeup::operator=(Wakeup&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Wakeup::~Wakeup() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

Status Wakeup::signal() const {
  if (fd_ < 0) {
    return Error(ErrorKind::closed, "signal a wake-up: it is closed");
  }
  const std::uint64_t one = 1;
  for (;;) {
    if (::write(fd_, &one, sizeof one) >= 0) {
      return {};
    }
    if (errno == EAGAIN) {
      return {};  // the counter is full: it is signalled already
    }
    if (errno != EINTR) {
      return system_failure("signal a wake-up", errno);
    }
  }
}

Result<std::optional<std::size_t>> Socket::receive_or_wake(std::span<char> buffer,
                                                           const Wakeup& wakeup) const {
  if (fd_ < 0) {
    return closed_failure(action("recv", nullptr, &peer_));
  }
  for (;;) {
    std::array<pollfd, 2> ready{{{fd_, POLLIN, 0}, {wakeup.fd_, POLLIN, 0}}};
    if (::poll(ready.data(), ready.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return system_failure(action("poll", nullptr, &peer_), errno);
    }
    if (ready[1].revents != 0) {
      std::uint64_t signals = 0;
      // Taking the signal back; another thread's read would have taken it already (EAGAIN).
      if (::read(wakeup.fd_, &signals, sizeof signals) < 0 && errno != EAGAIN && errno != EINTR) {
        return system_failure("read a wake-up", errno);
      }
      return std::optional<std::size_t>();
    }
    Result<std::optional<std::size_t>> received = receive_waiting(buffer);
    if (!received || received->has_value()) {
      return received;
    }
  }
}

}  // namespace circle::net
