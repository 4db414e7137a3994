// Where finished entries go: a file descriptor, written one entry per write under a lock by
// the thread that logs; a queue that a writer thread of its own empties into another sink,
// so that the threads that log never wait; or memory, for tests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace circle::eventlog {

// Where finished entries go: one call per entry with its complete bytes, line end included.
class Sink {
 public:
  virtual ~Sink() = default;
  // Returns false when the entry could not be written whole; the logger counts it as lost.
  virtual bool write(std::string_view entry) = 0;
  // The entries this sink took (write() returned true) but could not write after all, since
  // the last call; the logger counts them as lost too. Only a sink that writes later has any.
  virtual std::uint64_t take_failed() noexcept { return 0; }
};

// Writes each entry with one write(2) to a file descriptor, under a lock, so entries from
// several threads never mix. Waits as long as the descriptor makes it wait. An entry that
// the descriptor cannot take whole (the reader is gone, the disk is full) goes to
// `fallback` instead, when one is given: the client's standard error, so that a failure of
// its output is said somewhere. An entry cut short is ended by a line feed before the next
// one, so no two entries share a line.
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd, int fallback = -1) noexcept : fd_(fd), fallback_(fallback) {}
  bool write(std::string_view entry) override;

 private:
  int fd_;
  int fallback_;
  bool torn_ = false;  // the last entry was cut short: the next write starts a new line first
  std::mutex mutex_;
};

// Hands each entry to a writer thread of its own through a queue of at most `capacity`
// bytes, so a thread that logs never waits for the destination: it copies the entry in
// under a lock that no system call is ever made under. An entry that does not fit is
// refused (write() returns false, and the logger counts it as lost). The writer thread
// writes the entries in order, one destination call each, and may wait on the destination
// for as long as it takes (a frozen file, a reader that stopped): only it waits.
//
// The writer thread takes the entries out in batches, letting a burst gather for a moment
// after the first entry wakes it, so a thread that logs rarely has to wake it. It blocks
// every signal, so a signal meant for the program is never taken by it. Destroying the sink writes
// what is still queued, however long the destination takes, then ends the thread; a process that
// must end within a bound calls flush() and then ends without destroying it.
class QueuedSink final : public Sink {
 public:
  QueuedSink(Sink& destination, std::size_t capacity);
  ~QueuedSink() override;
  QueuedSink(const QueuedSink&) = delete;
  QueuedSink& operator=(const QueuedSink&) = delete;

  // Queues `entry`; false, and nothing queued, when the queue has no room for it whole.
  bool write(std::string_view entry) override;
  // The entries queued that the destination then refused, since the last call.
  std::uint64_t take_failed() noexcept override;

  // Waits until every entry queued before the call has reached the destination, or until
  // `bound` has passed; true when they all have.
  bool flush(std::chrono::milliseconds bound);

 private:
  void run();
  // Copies `bytes` in at the queue's end / out from its front, across the buffer's end.
  void push_bytes(const char* bytes, std::size_t size) noexcept;
  void pop_bytes(char* bytes, std::size_t size) noexcept;

  Sink& destination_;
  std::vector<char> ring_;
  std::size_t front_ = 0;        // where the oldest queued entry starts
  std::size_t used_ = 0;         // the bytes queued, length prefixes included
  std::uint64_t queued_ = 0;     // entries ever queued
  std::uint64_t delivered_ = 0;  // entries ever handed to the destination (written or refused)
  // How long the writer, woken by an entry, lets the others of a burst gather, and how many
  // bytes of entries it takes out of the queue at once.
  static constexpr std::chrono::milliseconds kGatherTime{1};
  static constexpr std::size_t kBatchBytes = std::size_t{64} * 1024;

  bool writer_idle_ = false;  // the writer waits for an entry: the next one wakes it
  bool gathering_ = false;    // the writer lets a burst gather: only a filling queue wakes it
  bool stopping_ = false;
  std::string batch_;                 // the writer's entries taken out, one after the other
  std::vector<std::uint32_t> sizes_;  // and their sizes
  std::atomic<std::uint64_t> failed_{0};
  std::mutex mutex_;
  std::condition_variable wake_writer_;
  std::condition_variable delivered_changed_;
  std::thread writer_;
};

// Keeps the entries in memory, for tests.
class MemorySink final : public Sink {
 public:
  bool write(std::string_view entry) override;
  // The entries written so far, in order.
  [[nodiscard]] std::vector<std::string> entries() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

}  // namespace circle::eventlog
