// The event log's levels: their numbers, the labels the layouts show, the words the settings
// accept, the default colour of each label and the journal's priority of each, in one table
// that everything else reads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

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

// What the log knows of one level that entries are written at.
struct LevelTraits {
  Level level;
  std::string_view label;   // the three letters every layout shows, also a settings word
  std::string_view word;    // the settings' long word for it
  std::string_view colour;  // the SGR parameters of its label in the happy layout by default
  std::string_view journal_prefix;  // what tells the journal an entry's priority
};

// The six levels an entry can have, in ascending order of number.
inline constexpr std::array<LevelTraits, 6> kLevels = {{
    {Level::fatal, "FTL", "fatal", "0;31", "<2>"},
    {Level::error, "ERR", "error", "0;91", "<3>"},
    {Level::warn, "WRN", "warn", "0;33", "<4>"},
    {Level::info, "INF", "info", "0;32", "<6>"},
    {Level::debug, "DBG", "debug", "", "<7>"},
    {Level::trace, "TRC", "trace", "", "<7>"},
}};

// The row of kLevels that shows `level`: the highest level whose number does not exceed
// it, and FTL for anything below FTL.
[[nodiscard]] constexpr std::size_t level_index(Level level) noexcept {
  std::size_t index = 0;
  for (std::size_t i = 1; i < kLevels.size(); ++i) {
    if (kLevels[i].level <= level) {
      index = i;
    }
  }
  return index;
}

// The traits of `level` (see level_index).
[[nodiscard]] constexpr const LevelTraits& traits(Level level) noexcept {
  return kLevels[level_index(level)];
}

// The three-letter label of a level: "FTL", "ERR", "WRN", "INF", "DBG" or "TRC".
[[nodiscard]] constexpr std::string_view label(Level level) noexcept {
  return traits(level).label;
}

}  // namespace circle::eventlog
