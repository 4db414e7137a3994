#include "net/signals.hpp"

#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <bit>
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

// The signals that would end the server though they ask for no stop.
constexpr int kIgnored[] = {SIGHUP, SIGUSR1, SIGUSR2, SIGALRM};

// The signals the watching thread takes: the stop signals and the ignored ones.
sigset_t watched_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  for (const int signal : kIgnored) {
    sigaddset(&set, signal);
  }
  return set;
}

bool is_ignored(int signal) noexcept {
  for (const int ignored : kIgnored) {
    if (signal == ignored) {
      return true;
    }
  }
  return false;
}

std::atomic<bool> watching{false};  // a StopSignals exists

}  // namespace

struct StopSignals::Watch {
  Watch(std::vector<int> sockets, const BoundSocket& first, Address wake_at)
      : fds(std::move(sockets)), socket(first), wakeup_address(wake_at) {}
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
    const sigset_t set = watched_set();
    for (;;) {
      const int signal = sigwaitinfo(&set, nullptr);
      if (closing.load()) {
        return;
      }
      if (signal < 0) {
        continue;  // EINTR: nothing came
      }
      if (is_ignored(signal)) {
        // Noted before the wake-up, so that a receive it wakes finds it. The datagram stays
        // queued until taken, so no receive that starts later can miss it; should the queue
        // be full, the receives that empty it find the note all the same. In a group of
        // sockets it reaches one of them, chosen by its source; whichever receive of the group
        // returns first takes the note, and it is taken once.
        ignored.fetch_or(1U << static_cast<unsigned>(signal));
        (void)socket.send_to({}, wakeup_address);
        continue;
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
  // The wake-ups leave from the first socket to where it is reached, so they come from there
  // too; that address is the group's.
  const BoundSocket& socket;
  Address wakeup_address;
  std::atomic<int> stop_signal{0};
  std::atomic<unsigned> ignored{0};  // a bit per ignored signal that came, by its number
  std::atomic<bool> closing{false};
  std::thread thread;
};

Result<StopSignals> StopSignals::open(const BoundSocket& socket) {
  return open(std::span<const BoundSocket>(&socket, 1));
}

Result<StopSignals> StopSignals::open(std::span<const BoundSocket> sockets) {
  if (sockets.empty()) {
    return Error(ErrorKind::system, "watch SIGTERM and SIGINT: no socket to wake");
  }
  std::vector<int> fds;
  for (const BoundSocket& socket : sockets) {
    if (socket.file_.fd() < 0) {
      return closed_failure(socket.file_.action("watch SIGTERM and SIGINT", nullptr, nullptr));
    }
    fds.push_back(socket.file_.fd());
  }
  if (watching.exchange(true)) {
    return Error(ErrorKind::system, "watch SIGTERM and SIGINT: they are watched already");
  }
  auto local = sockets.front().local_address();
  if (!local) {
    watching.store(false);
    return local.error();
  }
  auto watch = std::make_unique<Watch>(std::move(fds), sockets.front(), reachable_at(*local));
  const sigset_t set = watched_set();
  if (const int code = pthread_sigmask(SIG_BLOCK, &set, nullptr); code != 0) {
    return system_failure("block SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2 and SIGALRM", code);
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

int StopSignals::take_ignored() const noexcept {
  if (watch_ == nullptr) {
    return 0;
  }
  unsigned pending = watch_->ignored.load();
  while (pending != 0) {
    const unsigned lowest = pending & (~pending + 1);
    if (watch_->ignored.compare_exchange_weak(pending, pending & ~lowest)) {
      return std::countr_zero(lowest);
    }
  }
  return 0;
}

bool StopSignals::is_wakeup(const Address& address) const noexcept {
  return watch_ != nullptr && address == watch_->wakeup_address;
}

bool StopSignals::stops(int signal) noexcept {
  return signal == SIGTERM || signal == SIGINT;
}

std::string StopSignals::name(int signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    case SIGUSR1:
      return "SIGUSR1";
    case SIGUSR2:
      return "SIGUSR2";
    case SIGALRM:
      return "SIGALRM";
    default:
      return "signal " + std::to_string(signal);
  }
}

}  // namespace circle::net
