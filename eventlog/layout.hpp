// The four layouts of an entry (happy, JSON, text, logfmt) and the pieces they share. Internal to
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
void append_logfmt(std::string& out, const Entry& entry, const Style& style);

// The most frames the excerpt after an ERR entry shows: enough to see where a failure came
// from, few enough to keep the entry readable.
inline constexpr int kExcerptFrames = 5;

// The stack excerpt that follows an ERR entry in the happy and text layouts: one indented
// line per frame, in the ERR colour, at most kExcerptFrames of them, each frame a function's
// qualified name without its return type and parameter list (function_name) and each line cut
// to the wrap column.
void append_excerpt(std::string& out, const Style& style);

// The qualified name of the function in one frame of the call-stack text: without the
// return type, the parameter list and the qualifiers after it, so that
// "circle::Result<bool> circle::f<int>(std::basic_string_view<char>, long&) const" is
// "circle::f<int>". A frame that is no function's signature ("main", "server+0x1a2b")
// is returned whole.
[[nodiscard]] std::string_view function_name(std::string_view frame) noexcept;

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

// The logging thread's call stack as the entry shows it, at most `frames` frames: the test
// hook's text or the real one, valid until the thread's next call.
[[nodiscard]] std::string_view stack_text(const Style& style, int frames = 8);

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
