// The event log: levelled entries of a message and key/value pairs, written whole, one entry
// per write, in the "happy" (terminal), "JSON" or "text" layout. Both programs log through
// one logger named "~" (log()); tests build their own Logger over a MemorySink with a fixed
// clock and process id.
//
// A call whose level is off costs one comparison: nothing is formatted or allocated.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result/result.hpp"

namespace circle::eventlog {

// Levels by number; an entry is written when its number does not exceed the logger's level.
enum class Level : std::uint8_t {
  off = 0,
  fatal = 2,   // "FTL"
  error = 3,   // "ERR"
  warn = 4,    // "WRN"
  info = 6,    // "INF"
  debug = 7,   // "DBG"
  trace = 10,  // "TRC"
  all = 255,
};

// An absent value: "<nil>" in the happy and text layouts, null in JSON.
struct Null {};
inline constexpr Null nil{};

// A failure value: shows its description; in JSON the entry also gets the call stack ("_c").
struct Failure {
  std::string_view description;
};

// One argument of a log call. It refers to, and does not copy, the caller's text, which only
// has to live until the call returns.
class Value {
 public:
  enum class Kind : std::uint8_t { text, integer, number, null, failure };

  constexpr Value(std::string_view text) noexcept : kind_(Kind::text), text_(text) {}  // NOLINT
  constexpr Value(const char* text) noexcept : Value(std::string_view(text)) {}         // NOLINT
  Value(const std::string& text) noexcept : Value(std::string_view(text)) {}            // NOLINT
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  constexpr Value(I integer) noexcept  // NOLINT
      : kind_(Kind::integer), integer_(static_cast<std::int64_t>(integer)) {}
  constexpr Value(double number) noexcept : kind_(Kind::number), number_(number) {}  // NOLINT
  constexpr Value(Null /*unused*/) noexcept : kind_(Kind::null) {}                     // NOLINT
  constexpr Value(Failure failure) noexcept  // NOLINT
      : kind_(Kind::failure), text_(failure.description) {}
  Value(const Error& error) noexcept : Value(Failure{error.description()}) {}  // NOLINT

  [[nodiscard]] constexpr Kind kind() const noexcept { return kind_; }
  // The text of a text or failure value.
  [[nodiscard]] constexpr std::string_view text() const noexcept { return text_; }
  [[nodiscard]] constexpr std::int64_t integer() const noexcept { return integer_; }
  [[nodiscard]] constexpr double number() const noexcept { return number_; }

 private:
  Kind kind_;
  std::string_view text_;
  std::int64_t integer_ = 0;
  double number_ = 0;
};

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

enum class Layout : std::uint8_t { happy, json, text };

// How a logger writes. Defaults are those of a standard output that is not a terminal.
struct Config {
  Layout layout = Layout::json;
  Level level = Level::error;
  bool colors = false;
  // ... the eventlog library adds the rest of its settings here (time stamp layout, wrap
  // column, one pair per line, stack excerpt, palette, level rules by logger name).

  // Test hooks: a fixed clock, process id and call-stack text make the output repeatable.
  std::chrono::system_clock::time_point (*clock)() = nullptr;  // nullptr: the system clock
  std::string pid;                                             // empty: the real process id
  std::string (*stack)() = nullptr;                            // nullptr: the real call stack
};

// A named logger.
class Logger {
 public:
  Logger(std::string name, Config config, Sink& sink);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // True when an entry of `level` would be written.
  [[nodiscard]] bool enabled(Level level) const noexcept {
    return static_cast<std::uint8_t>(level) <= level_;
  }

  // Log calls: a message, then the arguments as key, value, key, value...; a single argument
  // is shown under the key "_".
  template <class... Args>
  void fatal(std::string_view message, const Args&... args) {
    emit(Level::fatal, message, args...);
  }
  template <class... Args>
  void error(std::string_view message, const Args&... args) {
    emit(Level::error, message, args...);
  }
  template <class... Args>
  void warn(std::string_view message, const Args&... args) {
    emit(Level::warn, message, args...);
  }
  template <class... Args>
  void info(std::string_view message, const Args&... args) {
    emit(Level::info, message, args...);
  }
  template <class... Args>
  void debug(std::string_view message, const Args&... args) {
    emit(Level::debug, message, args...);
  }

  template <class... Args>
  void emit(Level level, std::string_view message, const Args&... args) {
    if (!enabled(level)) [[likely]] {
      return;
    }
    if constexpr (sizeof...(Args) == 0) {
      write(level, message, {});
    } else {
      const Value values[] = {Value(args)...};
      write(level, message, values);
    }
  }

  // Formats one entry and hands it to the sink in one piece. Does not test the level.
  void write(Level level, std::string_view message, std::span<const Value> args);

 private:
  struct Impl;
  std::uint8_t level_;
  std::unique_ptr<Impl> impl_;
};

// The process's logger "~" on standard output, configured on first use from whether standard
// output is a terminal and from the settings variables CIRCLE_LOG, CIRCLE_LOG_FORMAT and
// CIRCLE_LOG_COLORS (and TERM). A malformed setting falls back to its default and is reported
// once on standard error.
Logger& log();

}  // namespace circle::eventlog
