// The event log: levelled entries of a message and key/value pairs, written whole, one entry
// per write, in the "happy" (terminal), "JSON" or "text" layout. Both programs log through
// one logger named "~" (log()), configured from whether standard output is a terminal and
// from the settings variables (parse_settings(); docs/eventlog.md describes them for users);
// tests build their own Logger over a MemorySink with a fixed clock and process id.
//
// A call whose level is off costs one comparison: nothing is formatted or allocated. An
// enabled entry is formatted in a buffer of the logging thread, without heap allocation once
// the thread has logged before (the stack excerpt excepted).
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
  constexpr Value(const char* text) noexcept : Value(std::string_view(text)) {}        // NOLINT
  Value(const std::string& text) noexcept : Value(std::string_view(text)) {}           // NOLINT
  template <std::integral I>
  requires(!std::same_as<I, bool> &&
           !std::same_as<I, char>) constexpr Value(I integer) noexcept  // NOLINT
      : kind_(Kind::integer), integer_(static_cast<std::int64_t>(integer)) {}
  constexpr Value(double number) noexcept : kind_(Kind::number), number_(number) {}  // NOLINT
  constexpr Value(Null /*unused*/) noexcept : kind_(Kind::null) {}                   // NOLINT
  constexpr Value(Failure failure) noexcept                                          // NOLINT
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

// SGR parameters (ECMA-48, for example "0;34") of each coloured part of a "happy" entry; an
// empty text leaves that part plain. Every coloured piece is closed by ESC[0m.
struct Palette {
  std::string time = "0;34";  // the time stamp and the logger name
  std::string key = "0;96";   // a key with its ": "
  std::string value{};
  std::string message{};
  std::string fatal = "0;31";
  std::string error = "0;91";  // also the stack excerpt after an ERR entry
  std::string warn = "0;33";
  std::string info = "0;32";
  std::string debug{};
  std::string trace{};

  // The parameters of the label of `level`.
  [[nodiscard]] const std::string& of(Level level) const noexcept;
};

// The level of the loggers whose name matches `pattern`: "*" (every name), "prefix*",
// "*suffix" or an exact name. The most specific match wins (an exact name, then the longest
// prefix or suffix, then "*"); among equals the later rule wins.
struct LevelRule {
  std::string pattern;
  Level level = Level::error;
};

// How a logger writes. Defaults are those of a standard output that is not a terminal.
struct Config {
  Layout layout = Layout::json;
  Level level = Level::error;  // the level when no rule matches the logger's name
  bool colors = false;         // only the happy layout is coloured

  // Time stamp layout: strftime-like conversions %Y %m %d %H %M %S %y %j %e %F %T %z %Z %s
  // %%, and %f for six digits of microseconds. Empty: "%H:%M:%S.%f" in the happy layout,
  // "%Y-%m-%dT%H:%M:%S%z" in the others. Local time.
  std::string time_format{};
  int wrap = 80;               // happy: wrap column; 0 never wraps
  bool multiline = false;      // happy: every pair on a line of its own
  bool stack_excerpt = false;  // happy and text: the call stack after every ERR entry
  Palette palette{};
  std::vector<LevelRule> rules{};  // levels by logger name, see LevelRule

  // Test hooks: a fixed clock, process id and call-stack text make the output repeatable.
  std::chrono::system_clock::time_point (*clock)() = nullptr;  // nullptr: the system clock
  std::string pid{};                                           // empty: the real process id
  std::string (*stack)() = nullptr;                            // nullptr: the real call stack
};

// The level a logger named `name` gets from `config`: its rules, else config.level.
[[nodiscard]] Level level_for(const Config& config, std::string_view name) noexcept;

// The three-letter label of a level: "FTL", "ERR", "WRN", "INF", "DBG" or "TRC".
[[nodiscard]] std::string_view label(Level level) noexcept;

// The logging thread's call stack as text, one frame per line ("function" or
// "file+0xoffset" where the binary has no name for it), at most `frames` frames, leaving out
// the event log's own frames and stopping after main.
[[nodiscard]] std::string call_stack(int frames = 8);

// What the settings parser reads: the values of CIRCLE_LOG, CIRCLE_LOG_FORMAT,
// CIRCLE_LOG_COLORS and TERM (unset and empty are the same) and whether standard output is a
// terminal.
struct Environment {
  std::string_view log{};
  std::string_view format{};
  std::string_view colors{};
  std::string_view term{};
  bool terminal = false;
};

// A configuration and one line (without line end) for every malformed setting, each of which
// fell back to its default.
struct Settings {
  Config config;
  std::vector<std::string> warnings;
};

// Builds the configuration of the process's loggers from the settings variables; never
// fails. The syntax is described in docs/eventlog.md.
[[nodiscard]] Settings parse_settings(const Environment& environment);

// A named logger. Its methods may be called from several threads at once.
class Logger {
 public:
  // A logger writing to `sink`, which must outlive it, at the level level_for(config, name).
  Logger(std::string name, Config config, Sink& sink);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // True when an entry of `level` would be written.
  [[nodiscard]] bool enabled(Level level) const noexcept {
    return static_cast<std::uint8_t>(level) <= level_;
  }

  // Log calls: a message, then the arguments as key, value, key, value...; a single argument,
  // or a lone last one, is shown under the key "_". A key that is not text is shown as its
  // value would be.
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
  void trace(std::string_view message, const Args&... args) {
    emit(Level::trace, message, args...);
  }

  // A log call at `level`.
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
