// The JSON layout: one object per line, the entry's own members first, then the pairs; the
// first failure value is followed by the call stack "_c".
#include <string>

#include "eventlog/format.hpp"
#include "eventlog/layout.hpp"
#include "eventlog/stack.hpp"

namespace circle::eventlog::layout {
namespace {

void append_json_key(std::string& out, const Value* key) {
  if (key == nullptr) {
    out += R"("_")";
    return;
  }
  if (key->kind() != Value::Kind::text) {
    std::string text;
    format::append_value(text, *key, false);
    format::append_json_string(out, text);
    return;
  }
  const std::string_view text = key->text();
  if (reserved(text)) {
    std::string renamed = "_";
    renamed += text;
    format::append_json_string(out, renamed);
    return;
  }
  format::append_json_string(out, text);
}

}  // namespace

void append_json(std::string& out, const Entry& entry, const Style& style) {
  // A time layout of the user's may hold characters a JSON string must escape.
  thread_local std::string time;
  time.clear();
  append_time(time, style.time_format, entry.time);
  out += R"({"_t":)";
  format::append_json_string(out, time);
  out += R"(, "_p":)";
  format::append_json_string(out, entry.pid);
  out += R"(, "_l":")";
  out += label(entry.level);
  out += R"(", "_n":)";
  format::append_json_string(out, entry.logger);
  out += R"(, "_m":)";
  format::append_json_string(out, entry.message);
  bool stack_written = false;
  for_each_pair(entry.args, [&](const Pair& pair) {
    out += ", ";
    append_json_key(out, pair.key);
    out += ':';
    format::append_json_value(out, pair.value);
    if (pair.value.kind() == Value::Kind::failure && entry.with_stack && !stack_written) {
      stack_written = true;
      out += R"(, "_c":)";
      if (style.stack == nullptr) {
        out += call_stack_json();
      } else {
        format::append_json_string(out, stack_text(style));
      }
    }
  });
  out += "}\n";
}

}  // namespace circle::eventlog::layout
