// The logfmt layout: one line of key=value items per entry, as log shippers read it without
// being told the format: "time=... level=error logger=~ msg="decode message" error=... client=...".
// A value that is empty or holds a blank, "=", a quote, a backslash, a control character or any
// byte beyond ASCII is written in double quotes with JSON's escapes (\" \\ \n \t \u0001...),
// ill-formed UTF-8 as U+FFFD; any other is written as it is. Integers are in decimal, other
// numbers in the shortest form that reads back. After the first failure value
// the entry carries its call stack as "stack".
#include <string>
#include <string_view>

#include "eventlog/format.hpp"
#include "eventlog/layout.hpp"

namespace circle::eventlog::layout {
namespace {

// The keys of the entry's own items; a pair with one of them gets an extra "_" in front, so a
// reader never mistakes it for the entry's own.
constexpr std::string_view kOwnKeys[] = {"time", "level", "logger", "msg", "stack"};

// True when `c` may stand bare in a value or a key: printable ASCII but the blank, "=", the
// quote and the backslash.
constexpr bool stands_bare(char c) noexcept {
  const auto byte = static_cast<unsigned char>(c);
  return byte > ' ' && byte < 0x7F && c != '=' && c != '"' && c != '\\';
}

// True when `text` must be quoted to read back as one value.
bool needs_quotes(std::string_view text) noexcept {
  if (text.empty()) {
    return true;
  }
  for (const char c : text) {
    if (!stands_bare(c)) {
      return true;
    }
  }
  return false;
}

void append_text_value(std::string& out, std::string_view text) {
  if (!needs_quotes(text)) {
    out += text;
    return;
  }
  format::append_json_string(out, text);
}

// A key as logfmt allows it: the bytes that may stand bare, each other byte as "_"; "_" for
// none.
void append_logfmt_key(std::string& out, std::string_view key) {
  if (key.empty()) {
    out += '_';
    return;
  }
  for (const std::string_view own : kOwnKeys) {
    if (key == own) {
      out += '_';
      break;
    }
  }
  for (const char c : key) {
    out += stands_bare(c) ? c : '_';
  }
}

void append_pair_key(std::string& out, const Value* key) {
  if (key == nullptr) {
    out += '_';
    return;
  }
  if (key->kind() == Value::Kind::text) {
    append_logfmt_key(out, key->text());
    return;
  }
  thread_local std::string shown;
  shown.clear();
  format::append_value(shown, *key, false);
  append_logfmt_key(out, shown);
}

void append_pair_value(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::text:
    case Value::Kind::failure:
      append_text_value(out, value.text());
      return;
    case Value::Kind::integer:
      // In decimal, as JSON has them: a reader wants the count, not its magnitude.
      format::append_json_value(out, value);
      return;
    case Value::Kind::number:
      format::append_number(out, value.number());
      return;
    case Value::Kind::null:
      return;  // "key=": no value
  }
}

}  // namespace

void append_logfmt(std::string& out, const Entry& entry, const Style& style) {
  thread_local std::string time;
  time.clear();
  append_time(time, style.time_format, entry.time);
  out += "time=";
  append_text_value(out, time);
  out += " level=";
  out += traits(entry.level).word;
  out += " logger=";
  append_text_value(out, entry.logger);
  out += " msg=";
  append_text_value(out, entry.message);
  bool stack_written = false;
  for_each_pair(entry.args, [&](const Pair& pair) {
    out += ' ';
    append_pair_key(out, pair.key);
    out += '=';
    append_pair_value(out, pair.value);
    if (pair.value.kind() == Value::Kind::failure && entry.with_stack && !stack_written) {
      stack_written = true;
      out += " stack=";
      append_text_value(out, stack_text(style));
    }
  });
  out += '\n';
}

}  // namespace circle::eventlog::layout
