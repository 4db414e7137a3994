// The happy layout, for people at a terminal: time stamp, label, logger name and message,
// then " key: value" for each pair, wrapped onto indented lines at the wrap column and
// coloured by the style.
#include <string>

#include "eventlog/format.hpp"
#include "eventlog/layout.hpp"

namespace circle::eventlog::layout {

void append_happy(std::string& out, const Entry& entry, const Style& style) {
  colored(out, style.time_color, [&] { append_time(out, style.time_format, entry.time); });
  out += ' ';
  colored(out, style.level_color[level_index(entry.level)], [&] { out += label(entry.level); });
  out += ' ';
  colored(out, style.time_color, [&] { format::append_plain(out, entry.logger, true); });
  out += ' ';
  colored(out, style.message_color, [&] { format::append_plain(out, entry.message, true); });
  // The column counts what the reader sees: everything since the line's last line end,
  // without the colour sequences.
  std::size_t column = format::columns_after_last_line(out);
  thread_local std::string key;
  thread_local std::string value;
  for_each_pair(entry.args, [&](const Pair& pair) {
    key.clear();
    value.clear();
    append_key(key, pair.key, false);
    format::append_value(value, pair.value, true);
    const std::size_t k = format::columns(key);
    const std::size_t v = format::columns(value);
    const bool wrap =
        style.multiline ||
        (style.wrap > 0 && column + k + v + 2 >= static_cast<std::size_t>(style.wrap));
    if (wrap) {
      out += "\n  ";
      column = 2;
    } else {
      out += ' ';
      ++column;
    }
    colored(out, style.key_color, [&] {
      out += key;
      out += ": ";
    });
    colored(out, style.value_color, [&] { out += value; });
    const auto newline = value.rfind('\n');
    column = newline == std::string::npos
                 ? column + k + 2 + v
                 : format::columns(std::string_view(value).substr(newline + 1));
  });
  out += '\n';
}

}  // namespace circle::eventlog::layout
