#include "net/signals.hpp"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <string>
#include <utility>

#include "net/batch.hpp"
#include "net/failure.hpp"
#include "net/net.hpp"

namespace circle::net {
namespace {

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

Result<StopSignals> StopSignals::open() {
  const sigset_t set = stop_set();
  if (const int code = pthread_sigmask(SIG_BLOCK, &set, nullptr); code != 0) {
    return system_failure("block SIGTERM and SIGINT", code);
  }
  const int fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) {
    return system_failure("signalfd for SIGTERM and SIGINT", errno);
  }
  return StopSignals(fd);
}

StopSignals::StopSignals(StopSignals&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

// Closing a signal descriptor has nothing to flush, so its outcome tells nothing worth
// reporting.
StopSignals& StopSignals::operator=(StopSignals&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

StopSignals::~StopSignals() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

Result<int> StopSignals::take() const {
  if (fd_ < 0) {
    return Error(ErrorKind::closed, "read SIGTERM and SIGINT: the descriptor is closed");
  }
  signalfd_siginfo info{};
  for (;;) {
    if (::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      return static_cast<int>(info.ssi_signo);
    }
    if (errno == EAGAIN) {
      return 0;
    }
    if (errno != EINTR) {
      return system_failure("read SIGTERM and SIGINT", errno);
    }
  }
}

std::string StopSignals::name(int signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    default:
      return "signal " + std::to_string(signal);
  }
}

Result<int> Socket::receive_batch(DatagramBatch& batch, const StopSignals& stop) const {
  batch.prepare();
  if (fd_ < 0) {
    return closed_failure(action("recvfrom", nullptr, nullptr));
  }
  for (;;) {
    std::array<pollfd, 2> ready{{{fd_, POLLIN, 0}, {stop.fd_, POLLIN, 0}}};
    if (::poll(ready.data(), ready.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return system_failure(action("poll", nullptr, nullptr), errno);
    }
    if (ready[1].revents != 0) {
      auto signal = stop.take();
      if (!signal || *signal != 0) {
        return signal;
      }
    }
    if (ready[0].revents == 0) {
      continue;
    }
    // The socket has a datagram: take it and those behind it without waiting for more.
    const int count =
        ::recvmmsg(fd_, batch.headers_.data(), static_cast<unsigned>(batch.capacity()),
                   MSG_WAITFORONE | MSG_DONTWAIT, nullptr);
    if (count >= 0) {
      batch.placed(static_cast<std::size_t>(count));
      return 0;
    }
    const int code = errno;
    if (code != EINTR && code != EAGAIN && code != EWOULDBLOCK) {
      return system_failure(action("recvfrom", nullptr, nullptr), code);
    }
    batch.prepare();
  }
}

}  // namespace circle::net
