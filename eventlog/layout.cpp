// The pieces the three layouts share: the prepared style, time stamps, keys and the stack
// excerpt.
#include "eventlog/layout.hpp"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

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

// Cuts `line` (plain text, valid UTF-8) so that it takes fewer than `wrap` columns, its end
// replaced by "..." where it was cut; a wrap column of 0 cuts nothing.
void cut_to_columns(std::string& line, int wrap) {
  constexpr std::string_view kCut = "...";
  if (wrap <= 0 || format::columns(line) < static_cast<std::size_t>(wrap)) {
    return;
  }
  const std::size_t kept = static_cast<std::size_t>(wrap) - 1 > kCut.size()
                               ? static_cast<std::size_t>(wrap) - 1 - kCut.size()
                               : 0;
  std::size_t at = 0;
  for (std::size_t count = 0; at < line.size(); ++at) {
    if ((static_cast<unsigned char>(line[at]) & 0xC0U) != 0x80U && count++ == kept) {
      break;
    }
  }
  line.resize(at);
  line += kCut;
}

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

std::string_view stack_text(const Style& style, int frames) {
  if (style.stack == nullptr) {
    return call_stack(frames);
  }
  thread_local std::string text;
  text = style.stack();
  return text;
}

std::string_view function_name(std::string_view frame) noexcept {
  std::string_view name = frame;
  // The qualifiers of a member function, after its parameter list.
  for (bool stripped = true; stripped;) {
    stripped = false;
    for (const std::string_view qualifier : {" const", " volatile", " &&", " &"}) {
      if (name.ends_with(qualifier)) {
        name.remove_suffix(qualifier.size());
        stripped = true;
      }
    }
  }
  if (!name.ends_with(')')) {
    return frame;
  }
  // The parameter list: back to the parenthesis that opens it. The parameters are types,
  // whose parentheses (function types) pair up.
  std::size_t open = name.size();
  for (int depth = 0; open > 0;) {
    const char c = name[--open];
    depth += c == ')' ? 1 : c == '(' ? -1 : 0;
    if (depth == 0) {
      break;
    }
  }
  if (open == 0) {
    return frame;
  }
  name = name.substr(0, open);
  // A template function's return type comes first, up to the last blank outside brackets
  // (the blank of "operator new" or "operator bool" is part of the name).
  std::size_t start = 0;
  int depth = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '<' || c == '(' || c == '{' || c == '[') {
      ++depth;
    } else if ((c == '>' || c == ')' || c == '}' || c == ']') && depth > 0) {
      --depth;
    } else if (c == ' ' && depth == 0 && !name.substr(0, i).ends_with("operator")) {
      start = i + 1;
    }
  }
  return name.substr(start);
}

void append_excerpt(std::string& out, const Style& style) {
  const std::string_view stack = stack_text(style, kExcerptFrames);
  const std::string& color = style.level_color[level_index(Level::error)];
  thread_local std::string line;
  std::string_view rest = stack;
  for (int shown = 0; !rest.empty() && shown < kExcerptFrames;) {
    const auto end = rest.find('\n');
    const std::string_view frame = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (frame.empty()) {
      continue;
    }
    ++shown;
    line.assign("  ");
    format::append_plain(line, function_name(frame), false);
    cut_to_columns(line, style.wrap);
    colored(out, color, [&] { out += line; });
    out += '\n';
  }
}

}  // namespace circle::eventlog::layout
