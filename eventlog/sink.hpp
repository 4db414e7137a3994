// Where finished entries go: a file descriptor, written one entry per write under a lock,
// either for as long as it takes or within a bound per entry; or memory, for tests.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace circle::eventlog {

// Where finished entries go: one call per entry with its complete bytes, line end included.
class Sink {
 public:
  virtual ~Sink() = default;
  // Returns false when the entry could not be written whole; the logger counts it as lost.
  virtual bool write(std::string_view entry) = 0;
};

// Writes each entry with one write(2) to a file descriptor, under a lock, so entries from
// several threads never mix. Waits as long as the descriptor makes it wait.
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) noexcept : fd_(fd) {}
  bool write(std::string_view entry) override;

 private:
  int fd_;
  std::mutex mutex_;
};

// Writes each entry to a file descriptor like FdSink, but never waits longer than `bound`
// for the descriptor to take one, whatever it is (a terminal, a pipe, a file, a socket): an
// entry that cannot be written in that time is dropped. Once one has run out of time the
// reader is taken as stalled and later entries do not wait at all until one goes through,
// so a reader that stops reading costs the writer `bound` once, not once per entry. A
// failed write (the reader gone, an I/O error) drops the entry the same way.
//
// It leaves the descriptor's own flags alone, as other holders of the same terminal or pipe
// rely on them: a pipe or terminal is written through a non-blocking descriptor of its own,
// any other descriptor after waiting for it to report room.
class BoundedFdSink final : public Sink {
 public:
  BoundedFdSink(int fd, std::chrono::milliseconds bound);
  ~BoundedFdSink() override;
  BoundedFdSink(const BoundedFdSink&) = delete;
  BoundedFdSink& operator=(const BoundedFdSink&) = delete;

  bool write(std::string_view entry) override;

 private:
  // How the descriptor is written.
  enum class Mode : unsigned char {
    plain,        // a file or block device, which takes what it is given without a reader
    nonblocking,  // own_ is a non-blocking descriptor of the same pipe or terminal
    wait_first,   // wait for room, then write (a socket, or a pipe that could not be opened)
  };

  enum class Outcome : unsigned char { written, timed_out, failed };

  // Writes `bytes` whole by `deadline`; `written` says how much went.
  Outcome write_by(std::string_view bytes, std::chrono::steady_clock::time_point deadline,
                   std::size_t& written);

  int fd_;
  int own_ = -1;  // the descriptor this sink opened, or -1
  Mode mode_ = Mode::wait_first;
  std::chrono::milliseconds bound_;
  bool stalled_ = false;  // the last entry ran out of time
  bool torn_ = false;     // an entry was cut short: the next write starts a new line first
  std::mutex mutex_;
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
