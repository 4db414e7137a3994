// The settings parser: CIRCLE_LOG (levels by logger name), CIRCLE_LOG_FORMAT (layout and its
// options) and CIRCLE_LOG_COLORS (the palette).
#include "eventlog/settings.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "eventlog/format.hpp"
#include "eventlog/level.hpp"
#include "text/decimal.hpp"
#include "text/trim.hpp"

namespace circle::eventlog {
namespace {

// The blanks a setting's items may have around them.
constexpr std::string_view kBlanks = " \t\n\r";

std::string_view trim(std::string_view text) noexcept {
  return text::trim(text, kBlanks);
}

// Whether two words are the same in any case. (abseil's EqualsIgnoreCase and StrSplit would
// serve here and in for_each_item(), but the system's abseil has a string_view of its own,
// which a std::string_view reaches only through a copy of its pointer and size at each call.)
bool same_word(std::string_view a, std::string_view b) noexcept {
  // The four-iterator form compares lengths as well, so "err" does not match "error" and a shorter
  // `b` is not read past its end.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // std::tolower takes an int that must be EOF or fit an unsigned char; a plain char above 127
    // may be negative, hence the casts.
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Calls `f` with every non-blank comma-separated item of `text`, trimmed.
template <class F>
void for_each_item(std::string_view text, F&& f) {
  while (!text.empty()) {
    // Without a further comma, substr(0, npos) takes the rest and `text` becomes empty, which ends
    // the loop. "json,, limit=5" gives "json" and "limit=5": the blank item between the commas is
    // dropped, so callers may read item.front() unchecked.
    const auto comma = text.find(',');
    const std::string_view item = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (!item.empty()) {
      f(item);
    }
  }
}

struct LevelWord {
  std::string_view short_word;
  std::string_view long_word;
  Level level;
};

// Every level a setting can name: OFF, the levels of entries, ALL.
constexpr auto kLevelWords = [] {
  // Two places more than kLevels, for OFF in front and ALL at the back. The loop therefore shifts
  // by one: FTL goes from row 0 to row 1 and TRC from row 5 to row 6, which leaves row 7 for ALL.
  std::array<LevelWord, kLevels.size() + 2> words{};
  words.front() = {"OFF", "off", Level::off};
  for (std::size_t i = 0; i < kLevels.size(); ++i) {
    words[i + 1] = {kLevels[i].label, kLevels[i].word, kLevels[i].level};
  }
  words.back() = {"ALL", "all", Level::all};
  return words;
}();

// A level word exactly as the log lists it, in either spelling.
const LevelWord* level_word(std::string_view word) noexcept {
  // Case matters here: "ERR" and "error" are found, "Err" is not. The pointer refers to the
  // constant table, so it stays valid after the call.
  for (const auto& w : kLevelWords) {
    if (word == w.short_word || word == w.long_word) {
      return &w;
    }
  }
  return nullptr;
}

// Level words for the colour of a level's label: any case of either spelling.
const LevelWord* level_word_any_case(std::string_view word) noexcept {
  for (const auto& w : kLevelWords) {
    if (same_word(word, w.short_word) || same_word(word, w.long_word)) {
      return &w;
    }
  }
  return nullptr;
}

// Warnings echo what the user typed, so the text goes through the same append_plain that the text
// layout uses for messages.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  format::append_plain(out, text, false);
  out += '"';
  return out;
}

// Looks for the exact number before falling back to label(), which knows entry levels alone and
// would call Level::off "FTL" and Level::all "TRC".
std::string level_name(Level level) {
  for (const auto& w : kLevelWords) {
    if (w.level == level) {
      return std::string(w.short_word);
    }
  }
  return std::string(label(level));
}

// "*", "prefix*", "*suffix" or a name without "*".
bool valid_pattern(std::string_view pattern) noexcept {
  if (pattern == "*") {
    return true;
  }
  const auto star = pattern.find('*');
  // An empty pattern ends up here too and counts as valid, so parse_levels tests for an empty name
  // itself.
  if (star == std::string_view::npos) {
    return true;
  }
  // One star at most, at either end: "a*b" has its star at 1 with size 3, so neither end matches,
  // and "*a*" fails on its second star.
  return pattern.find('*', star + 1) == std::string_view::npos &&
         (star == 0 || star + 1 == pattern.size());
}

// Builds the rules in the order of the items and replaces config.rules only if at least one item
// was usable. For example "~=INF,-db" gives "~" at info, "db" at off and the added "*" at error.
// It reads config.level, so that must be settled before the call.
void parse_levels(std::string_view text, Config& config, std::vector<std::string>& warnings) {
  constexpr std::string_view kVar = "CIRCLE_LOG: ";
  std::vector<LevelRule> rules;
  bool any_star = false;
  for_each_item(text, [&](std::string_view item) {
    std::string_view name = item;
    // A name without "=level" keeps this value and so gets all levels.
    Level level = Level::all;
    if (item.front() == '-') {
      name = trim(item.substr(1));
      level = Level::off;
    } else if (const auto equals = item.find('='); equals != std::string_view::npos) {
      name = trim(item.substr(0, equals));
      const std::string_view word = trim(item.substr(equals + 1));
      if (const LevelWord* w = level_word(word); w != nullptr) {
        level = w->level;
      } else {
        // A misspelt level does not drop the rule: the name gets the configuration's own level,
        // which is WRN on a terminal, and the warning says which one was used.
        level = config.level;
        warnings.push_back(std::string(kVar) + "unknown level " + quoted(word) + " in " +
                           quoted(item) + ", using " + level_name(level));
      }
    }
    // Catches items such as "-" or "=INF", whose name is empty after trimming.
    if (name.empty() || !valid_pattern(name)) {
      warnings.push_back(std::string(kVar) + "ignoring " + quoted(item) +
                         ": expected name=level, name, -name, with * only alone, first or last");
      return;
    }
    any_star = any_star || name == "*";
    rules.push_back(LevelRule{std::string(name), level});
  });
  if (rules.empty()) {
    return;
  }
  // Adds a catch-all at error unless an item named exactly "*". "-*" counts as such an item, while
  // "prefix*" does not.
  if (!any_star) {
    rules.push_back(LevelRule{"*", Level::error});
  }
  config.rules = std::move(rules);
}

// The largest wrap column and rate limit a setting may give.
constexpr std::uint32_t kMaxWrap = 100000;
constexpr std::uint32_t kMaxLimit = 1000000;

// Reads `text` as decimal digits alone, at most `max`.
template <std::unsigned_integral Number>
bool whole_number(std::string_view text, Number max, Number& number) noexcept {
  // `number` is overwritten even when the result is false, so callers read into a local and copy
  // it to the configuration only on success.
  const auto read = text::read_digits<Number>(text);
  number = read.value;
  return read.ok() && number <= max;
}

// Items take effect from left to right, so the later of two that conflict wins: "json, text" ends
// as text. A bad item adds a warning and leaves its setting as it was.
void parse_format(std::string_view text, bool terminal, Config& config,
                  std::vector<std::string>& warnings) {
  constexpr std::string_view kVar = "CIRCLE_LOG_FORMAT: ";
  // A blank variable counts as unset and keeps the stack excerpt's default. A lone "," is not
  // blank, so it gets past this test and switches the excerpt off.
  if (trim(text).empty()) {
    return;
  }
  // Set at all, the variable decides about the stack excerpt.
  config.stack_excerpt = false;
  for_each_item(text, [&](std::string_view item) {
    const auto equals = item.find('=');
    const std::string_view word = trim(item.substr(0, equals));
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view{} : trim(item.substr(equals + 1));
    // Tells "limit" from "limit=", whose values are both empty: the first is an unknown item, the
    // second a malformed number. Splitting at the first "=" leaves later ones in the value.
    const bool has_value = equals != std::string_view::npos;
    if (!has_value && same_word(word, "happy")) {
      config.layout = Layout::happy;
      config.colors = terminal;
    } else if (!has_value && same_word(word, "json")) {
      config.layout = Layout::json;
    } else if (!has_value && same_word(word, "text")) {
      config.layout = Layout::text;
    } else if (!has_value && same_word(word, "logfmt")) {
      config.layout = Layout::logfmt;
    } else if (!has_value && same_word(word, "multiline")) {
      config.multiline = true;
    } else if (!has_value && same_word(word, "stack")) {
      config.stack_excerpt = true;
    } else if (!has_value && same_word(word, "nostack")) {
      config.stack_excerpt = false;
    } else if (!has_value && same_word(word, "nowrap")) {
      config.wrap = 0;
    } else if (has_value && same_word(word, "time")) {
      // A time layout cannot contain a comma, since the items were split there first: "time=%d,%H"
      // sets "%d" and then warns about an unknown item "%H".
      if (value.empty() || !format::valid_time_format(value)) {
        warnings.push_back(std::string(kVar) + "ignoring " + quoted(item) +
                           ": the time layout takes %Y %m %d %H %M %S %f %z %Z %y %j %e %F %T "
                           "%s %% and plain characters");
      } else {
        config.time_format = std::string(value);
      }
    } else if (has_value && same_word(word, "wrap")) {
      std::uint32_t column = 0;
      if (!whole_number(value, kMaxWrap, column)) {
        warnings.push_back(std::string(kVar) + "ignoring " + quoted(item) +
                           ": the wrap column is a number from 0 (no wrapping) to 100000");
      } else {
        // At most kMaxWrap here, so the value fits an int.
        config.wrap = static_cast<int>(column);
      }
    } else if (has_value && same_word(word, "limit")) {
      std::uint32_t per_second = 0;
      // A failed read may leave a 0 in `per_second`, which would mean no limit, so it is stored
      // only in the other branch. "limit=1e3" warns and the limit stays at its default of 100.
      if (!whole_number(value, kMaxLimit, per_second)) {
        warnings.push_back(std::string(kVar) + "ignoring " + quoted(item) +
                           ": the limit is a number of entries per second from 0 (no limit) to " +
                           std::to_string(kMaxLimit));
      } else {
        config.limit = per_second;
      }
    } else {
      warnings.push_back(std::string(kVar) + "ignoring unknown item " + quoted(item) +
                         " (known: happy, json, text, time=..., wrap=N, nowrap, multiline, "
                         "stack, nostack, limit=N)");
    }
  });
}

// SGR parameters: digits and semicolons.
bool valid_sgr(std::string_view text) noexcept {
  // Keeps letters and control characters out of the colour, so it cannot end the escape sequence
  // early: "0;34" passes, "red" does not.
  return !text.empty() && text.size() <= 32 && std::all_of(text.begin(), text.end(), [](char c) {
    return c == ';' || (c >= '0' && c <= '9');
  });
}

// Returns a pointer into `palette`, through which the caller changes the colour in place, or
// nullptr for an unknown part. "time" and "name" share one colour, so setting either sets both.
std::string* palette_part(Palette& palette, std::string_view part) noexcept {
  if (same_word(part, "key")) {
    return &palette.key;
  }
  if (same_word(part, "value")) {
    return &palette.value;
  }
  if (same_word(part, "time") || same_word(part, "name")) {
    return &palette.time;
  }
  if (same_word(part, "message") || same_word(part, "msg")) {
    return &palette.message;
  }
  // OFF and ALL are words of the level table but no entry is written at them, so they have no
  // label to colour.
  const LevelWord* w = level_word_any_case(part);
  if (w == nullptr || w->level == Level::off || w->level == Level::all) {
    return nullptr;
  }
  return &palette.of(w->level);
}

void parse_colors(std::string_view text, Config& config, std::vector<std::string>& warnings) {
  constexpr std::string_view kVar = "CIRCLE_LOG_COLORS: ";
  const std::string_view all = trim(text);
  if (all.empty()) {
    return;
  }
  // These words count only as the whole value. In "off,key=91" the item "off" has no "=", so it
  // gets a warning and colours stay as they were.
  for (const std::string_view off : {"off", "none", "no", "false", "0", "never"}) {
    if (same_word(all, off)) {
      config.colors = false;
      return;
    }
  }
  for_each_item(all, [&](std::string_view item) {
    // Accepted without a warning but changes nothing: whether colours are on was decided by the
    // terminal and the layout.
    if (same_word(item, "on")) {
      return;
    }
    const auto equals = item.find('=');
    const std::string_view part = trim(item.substr(0, equals));
    std::string* slot =
        equals == std::string_view::npos ? nullptr : palette_part(config.palette, part);
    if (slot == nullptr) {
      warnings.push_back(std::string(kVar) + "ignoring " + quoted(item) +
                         ": expected off, or part=colour with part key, value, time, name, "
                         "message or a level (ERR, INF, ...)");
      return;
    }
    const std::string_view value = trim(item.substr(equals + 1));
    // "key=", "key=off" and "key=none" all leave the part with an empty colour.
    if (value.empty() || same_word(value, "off") || same_word(value, "none")) {
      slot->clear();
    } else if (valid_sgr(value)) {
      *slot = std::string(value);
    } else {
      warnings.push_back(std::string(kVar) + "ignoring " + quoted(item) +
                         ": a colour is SGR parameters such as 91 or 0;34, or off");
    }
  });
}

}  // namespace

std::optional<StreamId> parse_journal_stream(std::string_view text) noexcept {
  // The largest value of the type, so the range check in whole_number rejects nothing and any
  // 64-bit device or inode number is accepted.
  constexpr auto kAny = std::numeric_limits<std::uint64_t>::max();
  const auto colon = text.find(':');
  StreamId stream;
  // The colon test must come first: with npos, colon + 1 would wrap to 0 and the whole text would
  // be read as the inode. "8:12345" gives device 8 and inode 12345, while "8:12:3" fails on its
  // second part.
  if (colon == std::string_view::npos ||
      !whole_number(text.substr(0, colon), kAny, stream.device) ||
      !whole_number(text.substr(colon + 1), kAny, stream.inode)) {
    return std::nullopt;
  }
  return stream;
}

// Malformed settings never make this fail; they become warnings beside a usable configuration. The
// order matters: terminal defaults come first because parse_levels falls back on config.level, and
// parse_colors follows parse_format because the happy layout sets config.colors again, which would
// undo an "off".
Settings parse_settings(const Environment& environment) {
  Settings settings;
  Config& config = settings.config;
  if (environment.terminal) {
    config.layout = Layout::happy;
    config.level = Level::warn;
    config.colors = true;
    config.stack_excerpt = true;
  }
  // Set before parse_colors, so the user's own colours for these two parts replace them.
  if (trim(environment.term) == "xterm-256color") {
    config.palette.info = "0;92";
    config.palette.message = "0;95";
  }
  parse_levels(environment.log, config, settings.warnings);
  parse_format(environment.format, environment.terminal, config, settings.warnings);
  parse_colors(environment.colors, config, settings.warnings);
  // Comes after the parsers so that no setting can put colour sequences into output that is not a
  // terminal.
  if (!environment.terminal) {
    config.colors = false;
  }
  config.journal = environment.journal;
  return settings;
}

}  // namespace circle::eventlog
