// How a logger writes: its layout, level, colours, time stamps and levels by logger name.
// parse_settings() (settings.hpp) builds one from the settings variables; tests build their
// own.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "eventlog/level.hpp"

namespace circle::eventlog {

enum class Layout : std::uint8_t { happy, json, text, logfmt };

// SGR parameters (ECMA-48, for example "0;34") of each coloured part of a "happy" entry; an
// empty text leaves that part plain. Every coloured piece is closed by ESC[0m.
struct Palette {
  std::string time = "0;34";  // the time stamp and the logger name
  std::string key = "0;96";   // a key with its ": "
  std::string value{};
  std::string message{};
  // The labels of the levels, by default as kLevels has them.
  std::string fatal{traits(Level::fatal).colour};
  std::string error{traits(Level::error).colour};  // also the stack excerpt after an ERR entry
  std::string warn{traits(Level::warn).colour};
  std::string info{traits(Level::info).colour};
  std::string debug{traits(Level::debug).colour};
  std::string trace{traits(Level::trace).colour};

  // The parameters of the label of `level`.
  [[nodiscard]] const std::string& of(Level level) const noexcept;
  // The same, to change.
  [[nodiscard]] std::string& of(Level level) noexcept;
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
  // Entries per second per message that rate-limited calls may write, after a burst of as
  // many; 0: no limit.
  std::uint32_t limit = 100;
  // The entries go to the journal's stream: every line starts with its level's prefix
  // ("<3>" for ERR...), which the journal strips and keeps as the line's priority.
  bool journal = false;

  // Test hooks: a fixed clock, process id and call-stack text make the output repeatable.
  std::chrono::system_clock::time_point (*clock)() = nullptr;  // nullptr: the system clock
  std::string pid{};                                           // empty: the real process id
  std::string (*stack)() = nullptr;                            // nullptr: the real call stack
  // The clock of the rate limit; nullptr: the steady clock.
  std::chrono::steady_clock::time_point (*steady_clock)() = nullptr;
};

// The level a logger named `name` gets from `config`: its rules, else config.level.
[[nodiscard]] Level level_for(const Config& config, std::string_view name) noexcept;

}  // namespace circle::eventlog
