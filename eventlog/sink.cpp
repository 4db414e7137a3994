#include "eventlog/sink.hpp"

#include <unistd.h>

#include <cerrno>

namespace circle::eventlog {

void FdSink::write(std::string_view entry) {
  const std::lock_guard lock(mutex_);
  while (!entry.empty()) {
    const ssize_t n = ::write(fd_, entry.data(), entry.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      // The log has nowhere else to report its own failure; the rest of the entry is lost.
      return;
    }
    entry.remove_prefix(static_cast<std::size_t>(n));
  }
}

void MemorySink::write(std::string_view entry) {
  const std::lock_guard lock(mutex_);
  entries_.emplace_back(entry);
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
