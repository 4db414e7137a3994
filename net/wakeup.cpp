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

}  // namespace circle::net
