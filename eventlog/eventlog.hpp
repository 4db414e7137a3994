// The event log: levelled entries of a message and key/value pairs, written whole, one entry
// per write, in the "happy" (terminal), "JSON" or "text" layout. Both programs log through
// one logger named "~" (log()), configured from whether standard output is a terminal and
// from the settings variables (parse_settings(); docs/eventlog.md describes them for users);
// tests build their own Logger over a MemorySink with a fixed clock and process id.
//
// This header is the library's front door: it brings the levels (level.hpp), the values and
// entries (entry.hpp), the configuration (config.hpp), the settings parser (settings.hpp),
// the sinks (sink.hpp) and the call stack (stack.hpp) along with the Logger.
//
// A call whose level is off costs one comparison: nothing is formatted or allocated. An
// enabled entry is formatted in a buffer of the logging thread, without heap allocation once
// the thread has logged before (the stack excerpt excepted).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "eventlog/config.hpp"
#include "eventlog/entry.hpp"
#include "eventlog/level.hpp"
#include "eventlog/settings.hpp"
#include "eventlog/sink.hpp"
#include "eventlog/stack.hpp"

namespace circle::eventlog {

// A named logger. Its methods may be called from several threads at once.
class Logger {
 public:
  // A logger writing to `sink`, which must outlive it, at the level level_for(config, name).
  Logger(std::string name, const Config& config, Sink& sink);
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
