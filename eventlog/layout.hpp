// The three layouts of an entry (happy, JSON, text) and the pieces they share. Internal to
// the eventlog library: the Logger prepares a Style once from its Config, then every entry is
// appended to a buffer by one of the append_* functions below.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "eventlog/config.hpp"
#include "eventlog/entry.hpp"
#include "eventlog/level.hpp"

namespace circle::eventlog::layout {

// What the layouts read of a Config, prepared once per logger: the time stamp layout with
// its default filled in and complete colour sequences, empty where a part stays plain.
struct Style {
  Layout layout = Layout::json;
  std::string time_format;
  std::string time_color, key_color, value_color, message_color;
  std::array<std::string, kLevels.size()> level_color;  // by level_index
  int wrap = 80;
  bool multiline = false;
  bool stack_excerpt = false;
  std::string (*stack)() = nullptr;  // the test hook of Config::stack
};

[[nodiscard]] Style make_style(const Config& config);

// One entry, line end included, appended to `out` in each layout.
void append_json(std::string& out, const Entry& entry, const Style& style);
void append_text(std::string& out, const Entry& entry, const Style& style);
void append_happy(std::string& out, const Entry& entry, const Style& style);

// The stack excerpt that follows an ERR entry in the happy and text layouts: one indented
// line per frame, in the ERR colour.
void append_excerpt(std::string& out, const Style& style);

// Puts `prefix` in front of every line of the entry in `out` (the journal's priority).
void prefix_lines(std::string& out, std::string_view prefix);

// The pieces the layouts share.

// The entry's time stamp in `format`, in local time.
void append_time(std::string& out, std::string_view format,
                 std::chrono::system_clock::time_point when);

// The key text of a pair as the happy and text layouts show it: "_" for a pair without key,
// a reserved key with an extra "_" when `rename_reserved`, and a key that is not text the
// way its value would be shown.
void append_key(std::string& out, const Value* key, bool rename_reserved);

// The logging thread's call stack as the entry shows it: the test hook's text or the real
// one, valid until the thread's next call.
[[nodiscard]] std::string_view stack_text(const Style& style);

// Appends what `body` appends, wrapped in `color` and the reset sequence unless `color` is
// empty.
template <class Body>
void colored(std::string& out, const std::string& color, Body&& body) {
  if (color.empty()) {
    body();
    return;
  }
  out += color;
  body();
  out += "\x1b[0m";
}

}  // namespace circle::eventlog::layout
