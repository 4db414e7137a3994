// The sinks. The system calls on the log's descriptor are wrapped here once each; a failure
// only ever makes an entry count as lost, so the wrappers hand back the errno alone.
#include "eventlog/sink.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

namespace circle::eventlog {
namespace {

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

// Writes `bytes` whole to `fd`; `written` says how much went when it could not.
bool write_all(int fd, std::string_view bytes, std::size_t& written) noexcept {
  written = 0;
  while (written < bytes.size()) {
    const WriteResult result = write_some(fd, bytes.substr(written));
    if (result.error != 0 || result.bytes == 0) {
      return false;
    }
    written += result.bytes;
  }
  return true;
}

// Sets the calling thread's signal mask to `mask`, keeping the one it had in `before`. The
// call fails only for arguments it is never given here.
void set_signal_mask(const sigset_t& mask, sigset_t* before) noexcept {
  static_cast<void>(::pthread_sigmask(SIG_SETMASK, &mask, before));
}

}  // namespace

bool FdSink::write(std::string_view entry) {
  const std::lock_guard lock(mutex_);
  std::size_t written = 0;
  if (torn_) {
    torn_ = !write_all(fd_, "\n", written);
  }
  if (!torn_ && write_all(fd_, entry, written)) {
    return true;
  }
  torn_ = torn_ || written > 0;
  return fallback_ >= 0 && write_all(fallback_, entry, written);
}

QueuedSink::QueuedSink(Sink& destination, std::size_t capacity)
    : destination_(destination), ring_(capacity) {
  // The thread takes the mask of the thread that starts it.
  sigset_t all{};
  static_cast<void>(::sigfillset(&all));
  sigset_t before{};
  set_signal_mask(all, &before);
  try {
    writer_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread to be had: entries are then written by the threads that log, as they would
    // be without a queue, rather than not at all.
  }
  set_signal_mask(before, nullptr);
}

QueuedSink::~QueuedSink() {
  if (!writer_.joinable()) {
    return;
  }
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_writer_.notify_one();
  writer_.join();
}

void QueuedSink::push_bytes(const char* bytes, std::size_t size) noexcept {
  const std::size_t at = (front_ + used_) % ring_.size();
  const std::size_t first = std::min(size, ring_.size() - at);
  std::memcpy(ring_.data() + at, bytes, first);
  std::memcpy(ring_.data(), bytes + first, size - first);
  used_ += size;
}

void QueuedSink::pop_bytes(char* bytes, std::size_t size) noexcept {
  const std::size_t first = std::min(size, ring_.size() - front_);
  std::memcpy(bytes, ring_.data() + front_, first);
  std::memcpy(bytes + first, ring_.data(), size - first);
  front_ = (front_ + size) % ring_.size();
  used_ -= size;
}

bool QueuedSink::write(std::string_view entry) {
  if (!writer_.joinable()) {
    return destination_.write(entry);
  }
  if (entry.size() > std::numeric_limits<std::uint32_t>::max()) {
    return false;
  }
  const auto size = static_cast<std::uint32_t>(entry.size());
  bool wake = false;
  {
    const std::lock_guard lock(mutex_);
    if (sizeof size + entry.size() > ring_.size() - used_) {
      return false;
    }
    push_bytes(reinterpret_cast<const char*>(&size), sizeof size);
    push_bytes(entry.data(), entry.size());
    ++queued_;
    wake = writer_idle_ || (gathering_ && used_ >= ring_.size() / 2);
  }
  if (wake) {
    wake_writer_.notify_one();
  }
  return true;
}

std::uint64_t QueuedSink::take_failed() noexcept {
  if (failed_.load(std::memory_order_relaxed) == 0) [[likely]] {
    return 0;
  }
  return failed_.exchange(0, std::memory_order_relaxed);
}

bool QueuedSink::flush(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = queued_;
  return delivered_changed_.wait_for(lock, bound, [&] { return delivered_ >= target; });
}

void QueuedSink::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (used_ == 0 && !stopping_) {
      writer_idle_ = true;
      wake_writer_.wait(lock, [this] { return used_ != 0 || stopping_; });
      writer_idle_ = false;
      // Entries come in bursts (a batch of datagrams, a flood): waking for each would cost
      // the thread that logs a wake-up call per entry. The first one wakes the writer, which
      // then lets the rest of the burst gather, unless the queue fills up meanwhile.
      gathering_ = true;
      wake_writer_.wait_for(lock, kGatherTime,
                            [this] { return stopping_ || used_ >= ring_.size() / 2; });
      gathering_ = false;
    }
    if (used_ == 0) {
      return;
    }
    batch_.clear();
    sizes_.clear();
    while (used_ > 0 && batch_.size() < kBatchBytes) {
      std::uint32_t size = 0;
      pop_bytes(reinterpret_cast<char*>(&size), sizeof size);
      const std::size_t at = batch_.size();
      batch_.resize(at + size);
      pop_bytes(batch_.data() + at, size);
      sizes_.push_back(size);
    }
    lock.unlock();
    std::string_view entries = batch_;
    for (const std::uint32_t size : sizes_) {
      if (!destination_.write(entries.substr(0, size))) {
        failed_.fetch_add(1, std::memory_order_relaxed);
      }
      entries.remove_prefix(size);
    }
    lock.lock();
    delivered_ += sizes_.size();
    delivered_changed_.notify_all();
  }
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
