// Where finished entries go: a file descriptor, written one entry per write under a lock, or
// memory, for tests.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace circle::eventlog {

// Where finished entries go: one call per entry with its complete bytes, line end included.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(std::string_view entry) = 0;
};

// Writes each entry with one write(2) to a file descriptor, under a lock, so entries from
// several threads never mix.
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) noexcept : fd_(fd) {}
  void write(std::string_view entry) override;

 private:
  int fd_;
  std::mutex mutex_;
};

// Keeps the entries in memory, for tests.
class MemorySink final : public Sink {
 public:
  void write(std::string_view entry) override;
  // The entries written so far, in order.
  [[nodiscard]] std::vector<std::string> entries() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

}  // namespace circle::eventlog
