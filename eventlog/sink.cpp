// The sinks. The system calls on the log's descriptor are wrapped here once each; a failure
// only ever makes an entry count as lost, so the wrappers hand back the errno alone.
#include "eventlog/sink.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace circle::eventlog {
namespace {

using Clock = std::chrono::steady_clock;

// What one write(2) did: the bytes it took, or the errno it failed with (0 when none).
struct WriteResult {
  std::size_t bytes = 0;
  int error = 0;
};

WriteResult write_some(int fd, std::string_view bytes) noexcept {
  for (;;) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) {
      return {static_cast<std::size_t>(n), 0};
    }
    if (errno != EINTR) {
      return {0, errno};
    }
  }
}

// Waits until `fd` reports room for more bytes (or an error, which the next write then
// reports) or until `deadline`; false when the time ran out or the wait failed.
bool wait_for_room(int fd, Clock::time_point deadline) noexcept {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd watched{fd, POLLOUT, 0};
    const int n = ::poll(&watched, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (n != -1 || errno != EINTR) {
      return n > 0;
    }
  }
}

// The kind of file behind `fd` (st_mode's type bits), or 0 when it cannot be told.
mode_t file_type(int fd) noexcept {
  struct stat status {};
  return ::fstat(fd, &status) == 0 ? status.st_mode & S_IFMT : 0;
}

// A second, non-blocking descriptor of the pipe or terminal behind `fd`, opened anew so
// that its flags are its own; -1 when the system does not give one.
int open_nonblocking(int fd) noexcept {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  for (;;) {
    const int own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own >= 0 || errno != EINTR) {
      return own;
    }
  }
}

void close_descriptor(int fd) noexcept {
  // Nothing is left to write through it, so a failed close loses nothing.
  static_cast<void>(::close(fd));
}

}  // namespace

bool FdSink::write(std::string_view entry) {
  const std::lock_guard lock(mutex_);
  while (!entry.empty()) {
    const WriteResult written = write_some(fd_, entry);
    if (written.error != 0 || written.bytes == 0) {
      return false;
    }
    entry.remove_prefix(written.bytes);
  }
  return true;
}

BoundedFdSink::BoundedFdSink(int fd, std::chrono::milliseconds bound) : fd_(fd), bound_(bound) {
  const mode_t type = file_type(fd);
  if (type == S_IFREG || type == S_IFBLK) {
    mode_ = Mode::plain;
  } else if (type == S_IFIFO || type == S_IFCHR) {
    own_ = open_nonblocking(fd);
    if (own_ >= 0) {
      mode_ = Mode::nonblocking;
    }
  }
}

BoundedFdSink::~BoundedFdSink() {
  if (own_ >= 0) {
    close_descriptor(own_);
  }
}

BoundedFdSink::Outcome BoundedFdSink::write_by(std::string_view bytes, Clock::time_point deadline,
                                               std::size_t& written) {
  const int fd = own_ >= 0 ? own_ : fd_;
  written = 0;
  while (written < bytes.size()) {
    if (mode_ == Mode::wait_first && !wait_for_room(fd, deadline)) {
      return Outcome::timed_out;
    }
    const WriteResult result = write_some(fd, bytes.substr(written));
    if (result.error == EAGAIN || result.error == EWOULDBLOCK) {
      if (!wait_for_room(fd, deadline)) {
        return Outcome::timed_out;
      }
      continue;
    }
    if (result.error != 0 || result.bytes == 0) {
      return Outcome::failed;
    }
    written += result.bytes;
  }
  return Outcome::written;
}

bool BoundedFdSink::write(std::string_view entry) {
  const std::lock_guard lock(mutex_);
  const Clock::time_point deadline = Clock::now() + (stalled_ ? Clock::duration{} : bound_);
  std::size_t written = 0;
  Outcome outcome = Outcome::written;
  if (torn_) {
    outcome = write_by("\n", deadline, written);
    torn_ = outcome != Outcome::written;
  }
  if (outcome == Outcome::written) {
    outcome = write_by(entry, deadline, written);
    torn_ = outcome != Outcome::written && written > 0;
  }
  // A reader that is gone or a failed file is no stall: the next entry tries afresh.
  stalled_ = outcome == Outcome::timed_out;
  return outcome == Outcome::written;
}

bool MemorySink::write(std::string_view entry) {
  const std::lock_guard lock(mutex_);
  entries_.emplace_back(entry);
  return true;
}

std::vector<std::string> MemorySink::entries() const {
  const std::lock_guard lock(mutex_);
  return entries_;
}

void MemorySink::clear() {
  const std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace circle::eventlog
