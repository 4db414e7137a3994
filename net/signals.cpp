#include "net/signals.hpp"

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <string>
#include <utility>

#include "net/batch.hpp"
#include "net/failure.hpp"
#include "net/net.hpp"

namespace circle::net {
namespace {

constexpr std::array<int, 2> kStopSignals = {SIGTERM, SIGINT};

// What the handler shares with the program: lock-free atomics, which a handler may touch.
std::atomic<int> stop_signal{0};    // the first stop signal, 0 until one comes
std::atomic<int> stop_socket{-1};   // the socket whose receiving side a stop shuts
std::atomic<bool> watching{false};  // a StopSignals exists
std::array<struct sigaction, 2> previous{};

static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void on_stop_signal(int signal) {
  const int saved_errno = errno;
  int none = 0;
  (void)stop_signal.compare_exchange_strong(none, signal);
  const int fd = stop_socket.load();
  if (fd >= 0) {
    // On a socket that is not connected this reports ENOTCONN, but the receiving side is shut
    // and its waiting receive woken all the same.
    (void)::shutdown(fd, SHUT_RD);
  }
  errno = saved_errno;
}

}  // namespace

Result<StopSignals> StopSignals::open(const Socket& socket) {
  if (socket.fd_ < 0) {
    return closed_failure(socket.action("watch SIGTERM and SIGINT", nullptr, nullptr));
  }
  if (watching.exchange(true)) {
    return Error(ErrorKind::system, "watch SIGTERM and SIGINT: they are watched already", EBUSY);
  }
  stop_signal.store(0);
  stop_socket.store(socket.fd_);
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  // Restarted calls see the shut socket at once; every other call goes on as if nothing came.
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
    if (::sigaction(kStopSignals[i], &action, &previous[i]) != 0) {
      const int code = errno;
      for (std::size_t j = 0; j < i; ++j) {
        (void)::sigaction(kStopSignals[j], &previous[j], nullptr);
      }
      stop_socket.store(-1);
      watching.store(false);
      return system_failure("sigaction for SIGTERM and SIGINT", code);
    }
  }
  return StopSignals();
}

StopSignals::StopSignals(StopSignals&& other) noexcept
    : owner_(std::exchange(other.owner_, false)) {}

StopSignals::~StopSignals() {
  if (!owner_) {
    return;
  }
  for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
    (void)::sigaction(kStopSignals[i], &previous[i], nullptr);
  }
  stop_socket.store(-1);
  watching.store(false);
}

int StopSignals::received() const noexcept {
  return stop_signal.load();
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
  // A signal that came before this call shut the socket already, so the receive below returns
  // at once: there is no moment in which one could come unseen.
  for (;;) {
    const int count = ::recvmmsg(fd_, batch.headers_.data(),
                                 static_cast<unsigned>(batch.capacity()), MSG_WAITFORONE, nullptr);
    if (count >= 0) {
      // A shut socket ends what it has queued with an empty entry without a sender, which is
      // no datagram.
      std::size_t datagrams = 0;
      while (datagrams < static_cast<std::size_t>(count) &&
             batch.headers_[datagrams].msg_hdr.msg_namelen != 0) {
        ++datagrams;
      }
      batch.placed(datagrams);
      return stop.received();
    }
    const int code = errno;
    if (code != EINTR) {
      return system_failure(action("recvfrom", nullptr, nullptr), code);
    }
    batch.prepare();
  }
}

}  // namespace circle::net
