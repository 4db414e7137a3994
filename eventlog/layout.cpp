// The pieces the three layouts share: the prepared style, time stamps, keys and the stack
// excerpt.
#include "eventlog/layout.hpp"

#include <cstdint>
#include <ctime>

#include "eventlog/format.hpp"
#include "eventlog/stack.hpp"

namespace circle::eventlog::layout {
namespace {

std::string sgr(bool on, const std::string& parameters) {
  if (!on || parameters.empty()) {
    return {};
  }
  return "\x1b[" + parameters + "m";
}

// The broken-down local time of the last second this thread formatted: time stamps of one
// second share it, so the zone rules are consulted once a second.
struct TimeCache {
  std::time_t second = -1;
  std::tm tm{};
};

}  // namespace

Style make_style(const Config& config) {
  Style style;
  style.layout = config.layout;
  if (!config.time_format.empty()) {
    style.time_format = config.time_format;
  } else if (config.layout == Layout::happy) {
    style.time_format = "%H:%M:%S.%f";
  } else {
    style.time_format = "%Y-%m-%dT%H:%M:%S%z";
  }
  const bool on = config.colors && config.layout == Layout::happy;
  const Palette& p = config.palette;
  style.time_color = sgr(on, p.time);
  style.key_color = sgr(on, p.key);
  style.value_color = sgr(on, p.value);
  style.message_color = sgr(on, p.message);
  for (std::size_t i = 0; i < kLevels.size(); ++i) {
    style.level_color[i] = sgr(on, p.of(kLevels[i].level));
  }
  style.wrap = config.wrap;
  style.multiline = config.multiline;
  style.stack_excerpt = config.stack_excerpt;
  style.stack = config.stack;
  return style;
}

void prefix_lines(std::string& out, std::string_view prefix) {
  out.insert(0, prefix);
  // Only the happy layout and the stack excerpt break an entry into lines.
  for (auto at = out.find('\n'); at != std::string::npos && at + 1 < out.size();
       at = out.find('\n', at + 1 + prefix.size())) {
    out.insert(at + 1, prefix);
  }
}

void append_time(std::string& out, std::string_view format,
                 std::chrono::system_clock::time_point when) {
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  const auto since = duration_cast<microseconds>(when.time_since_epoch()).count();
  std::int64_t seconds = since / 1'000'000;
  std::int64_t micros = since % 1'000'000;
  if (micros < 0) {
    micros += 1'000'000;
    --seconds;
  }
  thread_local TimeCache cache;
  if (cache.second != seconds) {
    const auto t = static_cast<std::time_t>(seconds);
    if (localtime_r(&t, &cache.tm) == nullptr) {
      cache.tm = std::tm{};
    }
    cache.second = seconds;
  }
  format::append_time_fields(out, format, cache.tm, seconds, static_cast<int>(micros));
}

void append_key(std::string& out, const Value* key, bool rename_reserved) {
  if (key == nullptr) {
    out += '_';
    return;
  }
  if (key->kind() == Value::Kind::text) {
    if (rename_reserved && reserved(key->text())) {
      out += '_';
    }
    format::append_plain(out, key->text(), false);
    return;
  }
  format::append_value(out, *key, false);
}

std::string_view stack_text(const Style& style) {
  if (style.stack == nullptr) {
    return call_stack();
  }
  thread_local std::string text;
  text = style.stack();
  return text;
}

void append_excerpt(std::string& out, const Style& style) {
  const std::string_view stack = stack_text(style);
  const std::string& color = style.level_color[level_index(Level::error)];
  std::string_view rest = stack;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view frame = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (frame.empty()) {
      continue;
    }
    colored(out, color, [&] {
      out += "  ";
      format::append_plain(out, frame, false);
    });
    out += '\n';
  }
}

}  // namespace circle::eventlog::layout
