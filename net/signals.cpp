#include "net/signals.hpp"

#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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

std::atomic<bool> watching{false};  // a StopSignals exists

}  // namespace

struct StopSignals::Watch {
  explicit Watch(std::vector<int> sockets) : fds(std::move(sockets)) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() {
    if (thread.joinable()) {
      closing.store(true);
      // The thread takes this one as any other and, closing, ends; no handler runs, since the
      // signal is blocked there.
      (void)pthread_kill(thread.native_handle(), SIGINT);
      thread.join();
    }
    watching.store(false);
  }

  void wait() {
    const sigset_t set = stop_set();
    for (;;) {
      const int signal = sigwaitinfo(&set, nullptr);
      if (closing.load()) {
        return;
      }
      if (signal < 0) {
        continue;  // EINTR: nothing came
      }
      stop(signal);
    }
  }

  void stop(int signal) noexcept {
    int none = 0;
    (void)stop_signal.compare_exchange_strong(none, signal);
    // On a socket that is not connected this reports ENOTCONN, but the receiving side is
    // shut and its waiting receive woken all the same.
    for (const int fd : fds) {
      (void)::shutdown(fd, SHUT_RD);
    }
  }

  std::vector<int> fds;
  std::atomic<int> stop_signal{0};
  std::atomic<bool> closing{false};
  std::thread thread;
};

Result<StopSignals> StopSignals::open(const Socket& socket) {
  return open(std::span<const Socket>(&socket, 1));
}

Result<StopSignals> StopSignals::open(std::span<const Socket> sockets) {
  std::vector<int> fds;
  for (const Socket& socket : sockets) {
    if (socket.fd_ < 0) {
      return closed_failure(socket.action("watch SIGTERM and SIGINT", nullptr, nullptr));
    }
    fds.push_back(socket.fd_);
  }
  if (watching.exchange(true)) {
    return Error(ErrorKind::system, "watch SIGTERM and SIGINT: they are watched already", EBUSY);
  }
  auto watch = std::make_unique<Watch>(std::move(fds));
  const sigset_t set = stop_set();
  if (const int code = pthread_sigmask(SIG_BLOCK, &set, nullptr); code != 0) {
    return system_failure("block SIGTERM and SIGINT", code);
  }
  try {
    watch->thread = std::thread([raw = watch.get()] { raw->wait(); });
  } catch (const std::system_error& failed) {
    return system_failure("start the thread that waits for SIGTERM and SIGINT",
                          failed.code().value());
  }
  return StopSignals(std::move(watch));
}

StopSignals::StopSignals(std::unique_ptr<Watch> watch) noexcept : watch_(std::move(watch)) {}
StopSignals::StopSignals(StopSignals&& other) noexcept = default;
StopSignals::~StopSignals() = default;

void StopSignals::stop(int signal) const noexcept {
  if (watch_ != nullptr) {
    watch_->stop(signal);
  }
}

int StopSignals::received() const noexcept {
  return watch_ != nullptr ? watch_->stop_signal.load() : 0;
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
  // A signal that came before this call shut the socket already, so the receive returns at
  // once: there is no moment in which one could come unseen.
  if (Status received = receive_batch(batch); !received) {
    return received.error();
  }
  return stop.received();
}

}  // namespace circle::net
