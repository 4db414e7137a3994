// The text layout: one plain line per entry, "_t: time _p: pid _n: name _l: label _m: message"
// and then "key: value" for each pair, all separated by blanks.
#include <string>

#include "eventlog/format.hpp"
#include "eventlog/layout.hpp"

namespace circle::eventlog::layout {

void append_text(std::string& out, const Entry& entry, const Style& style) {
  out += "_t: ";
  append_time(out, style.time_format, entry.time);
  out += " _p: ";
  format::append_plain(out, entry.pid, false);
  out += " _n: ";
  format::append_plain(out, entry.logger, false);
  out += " _l: ";
  out += label(entry.level);
  out += " _m: ";
  format::append_plain(out, entry.message, false);
  for_each_pair(entry.args, [&](const Pair& pair) {
    out += ' ';
    append_key(out, pair.key, true);
    out += ": ";
    format::append_value(out, pair.value, false);
  });
  out += '\n';
}

}  // namespace circle::eventlog::layout
