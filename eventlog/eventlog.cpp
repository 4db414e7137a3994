// Sinks, the logger and the three layouts. An entry is built in a buffer owned by the logging
// thread, so a warm thread formats without touching the heap, and leaves in one sink call.
#include "eventlog/eventlog.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>
#include <utility>

#include "eventlog/format.hpp"

namespace circle::eventlog {

// Turns log calls into finished lines and delivers them to a descriptor or to memory. The Logger
// constructor works out the level, time layout and colour sequences once; write() then only reads
// them, lays the entry out in the configured layout, adds a stack excerpt if asked, and makes a
// single sink call. Both sinks hold their mutex for a whole entry, so entries of different threads
// do not mix. Palette::of(), label() and level_index() cut the level numbers into the same six
// bands and have to change together.
void FdSink::write(std::string_view entry) {
  const std::lock_guard lock(mutex_);
  while (!entry.empty()) {
    const ssize_t n = ::write(fd_, entry.data(), entry.size());
    // An interrupted call has written nothing, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // A result of zero ends the loop too, since retrying without progress could spin forever with
    // the mutex held.
    if (n <= 0) {
      // The log has nowhere else to report its own failure; the rest of the entry is lost.
      return;
    }
    // After a short write only the remainder is sent: if 60 of 100 bytes went out, the next turn
    // writes the last 40.
    entry.remove_prefix(static_cast<std::size_t>(n));
  }
}

void MemorySink::write(std::string_view entry) {
  const std::lock_guard lock(mutex_);
  entries_.emplace_back(entry);
}

// Returns a copy made under the lock, so the caller can walk through it while other threads go on
// writing.
std::vector<std::string> MemorySink::entries() const {
  const std::lock_guard lock(mutex_);
  return entries_;
}

void MemorySink::clear() {
  const std::lock_guard lock(mutex_);
  entries_.clear();
}

// Numbers between the named levels take the colour of their band: 0 to 2 fatal, 3 error, 4 and 5
// warn, 6 info, 7 to 9 debug, 10 and up trace. The reference points into this palette and lives as
// long as it does.
const std::string& Palette::of(Level level) const noexcept {
  const auto n = static_cast<std::uint8_t>(level);
  if (n <= 2) {
    return fatal;
  }
  if (n == 3) {
    return error;
  }
  if (n <= 5) {
    return warn;
  }
  if (n == 6) {
    return info;
  }
  if (n <= 9) {
    return debug;
  }
  return trace;
}

// Uses the bands of Palette::of(), so 8 is shown as DBG. Each label is three plain letters, which
// lets the JSON layout insert it without escaping.
std::string_view label(Level level) noexcept {
  const auto n = static_cast<std::uint8_t>(level);
  if (n <= 2) {
    return "FTL";
  }
  if (n == 3) {
    return "ERR";
  }
  if (n <= 5) {
    return "WRN";
  }
  if (n == 6) {
    return "INF";
  }
  if (n <= 9) {
    return "DBG";
  }
  return "TRC";
}

namespace {

// How closely a rule's pattern fits a name: 0 not at all, then "*", prefix or suffix by
// length, and an exact name above every pattern.
std::size_t fit(std::string_view pattern, std::string_view name) noexcept {
  if (pattern == "*") {
    return 1;
  }
  // The size test keeps a one-character pattern out of the wildcard branches. A pattern with a
  // star at both ends counts as a prefix, whose leading star is then matched literally.
  if (pattern.size() > 1 && pattern.back() == '*') {
    const auto prefix = pattern.substr(0, pattern.size() - 1);
    // The added 2 ranks even the shortest prefix above "*": "net*" on "network" scores 2 + 3 = 5,
    // against 1 for "*".
    return name.starts_with(prefix) ? 2 + prefix.size() : 0;
  }
  if (pattern.size() > 1 && pattern.front() == '*') {
    const auto suffix = pattern.substr(1);
    return name.ends_with(suffix) ? 2 + suffix.size() : 0;
  }
  return pattern == name ? static_cast<std::size_t>(-1) : 0;
}

}  // namespace

Level level_for(const Config& config, std::string_view name) noexcept {
  Level level = config.level;
  std::size_t best = 0;
  for (const auto& rule : config.rules) {
    const std::size_t f = fit(rule.pattern, name);
    // The test for 0 is needed because best starts at 0, where a rule that does not match would
    // otherwise win. With >= a later rule replaces an equally close earlier one.
    if (f != 0 && f >= best) {
      best = f;
      level = rule.level;
    }
  }
  return level;
}

// What write() needs, prepared by the constructor and not changed by write(), so logging threads
// share it without a lock of the logger's own.
struct Logger::Impl {
  std::string name;
  Config config;
  Sink& sink;
  std::string pid;
  std::string time_format;
  // Complete escape sequences, empty where a part stays plain.
  std::string time_color, key_color, value_color, message_color, level_color[6];
};

namespace {

constexpr std::string_view kReset = "\x1b[0m";

// Turns "0;34" into ESC[0;34m. An empty result tells colored() to write neither a colour nor a
// reset.
std::string sgr(bool on, const std::string& parameters) {
  if (!on || parameters.empty()) {
    return {};
  }
  return "\x1b[" + parameters + "m";
}

// Position of a level's band in Impl::level_color; the constructor's levels array must keep the
// same order.
int level_index(Level level) noexcept {
  const auto n = static_cast<std::uint8_t>(level);
  if (n <= 2) {
    return 0;
  }
  if (n == 3) {
    return 1;
  }
  if (n <= 5) {
    return 2;
  }
  if (n == 6) {
    return 3;
  }
  return n <= 9 ? 4 : 5;
}

// The broken-down local time of the last second this thread formatted: time stamps of one
// second share it, so the zone rules are consulted once a second.
struct TimeCache {
  std::time_t second = -1;
  std::tm tm{};
};

void append_time(std::string& out, std::string_view format,
                 std::chrono::system_clock::time_point when) {
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  const auto since = duration_cast<microseconds>(when.time_since_epoch()).count();
  std::int64_t seconds = since / 1'000'000;
  std::int64_t micros = since % 1'000'000;
  // Division truncates toward zero, so a time before the epoch leaves a negative remainder. For
  // -1,500,000 microseconds, -1 and -500,000 become second -2 and 500,000, keeping the fraction
  // within 0 to 999,999.
  if (micros < 0) {
    micros += 1'000'000;
    --seconds;
  }
  thread_local TimeCache cache;
  if (cache.second != seconds) {
    const auto t = static_cast<std::time_t>(seconds);
    // When the conversion fails, the fields are zeroed so that none are left over from an earlier
    // second.
    if (localtime_r(&t, &cache.tm) == nullptr) {
      cache.tm = std::tm{};
    }
    cache.second = seconds;
  }
  format::append_time(out, format, cache.tm, seconds, static_cast<int>(micros));
}

}  // namespace

// level_ is declared before impl_, so level_for() reads name and config before they are moved into
// Impl.
Logger::Logger(std::string name, Config config, Sink& sink)
    : level_(static_cast<std::uint8_t>(level_for(config, name))),
      impl_(std::make_unique<Impl>(
          Impl{std::move(name), std::move(config), sink, {}, {}, {}, {}, {}, {}, {}})) {
  Impl& m = *impl_;
  // The process id is read once, here; a child made by fork would go on showing its parent's id
  // through this logger.
  m.pid = m.config.pid.empty() ? std::to_string(::getpid()) : m.config.pid;
  if (!m.config.time_format.empty()) {
    m.time_format = m.config.time_format;
  } else if (m.config.layout == Layout::happy) {
    m.time_format = "%H:%M:%S.%f";
  } else {
    m.time_format = "%Y-%m-%dT%H:%M:%S%z";
  }
  // Leaving every sequence empty outside the happy layout also keeps the stack excerpt of the text
  // layout plain, as write() colours it from level_color.
  const bool on = m.config.colors && m.config.layout == Layout::happy;
  const Palette& p = m.config.palette;
  m.time_color = sgr(on, p.time);
  m.key_color = sgr(on, p.key);
  m.value_color = sgr(on, p.value);
  m.message_color = sgr(on, p.message);
  const Level levels[] = {Level::fatal, Level::error, Level::warn,
                          Level::info,  Level::debug, Level::trace};
  for (int i = 0; i < 6; ++i) {
    m.level_color[i] = sgr(on, p.of(levels[i]));
  }
}

// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
Logger::~Logger() = default;

namespace {

// The key of the argument pair that starts at index i, and its value; a lone last argument
// is shown under "_".
struct Pair {
  const Value* key;
  const Value& value;
};

constexpr std::string_view kReserved[] = {"_t", "_p", "_l", "_n", "_m", "_c"};

bool reserved(std::string_view key) noexcept {
  for (const auto r : kReserved) {
    if (key == r) {
      return true;
    }
  }
  return false;
}

template <class F>
void for_each_pair(std::span<const Value> args, F&& f) {
  std::size_t i = 0;
  // Writing i + 1 < size() avoids subtracting from an unsigned zero when there are no arguments.
  // Five arguments give the pairs 0-1 and 2-3, then argument 4 without a key.
  for (; i + 1 < args.size(); i += 2) {
    f(Pair{&args[i], args[i + 1]});
  }
  if (i < args.size()) {
    f(Pair{nullptr, args[i]});
  }
}

// The key text of a pair as the happy and text layouts show it; a key that is not text is
// shown the way its value would be.
void append_key(std::string& out, const Value* key, bool rename_reserved) {
  if (key == nullptr) {
    out += '_';
    return;
  }
  if (key->kind() == Value::Kind::text) {
    // The text layout asks for renaming, so a caller's "_m" appears as "__m" beside the entry's
    // own. The happy layout does not, as its time, name and message carry no keys.
    if (rename_reserved && reserved(key->text())) {
      out += '_';
    }
    format::append_plain(out, key->text(), false);
    return;
  }
  format::append_value(out, *key, false);
}

void colored(std::string& out, const std::string& color, auto&& body) {
  if (color.empty()) {
    body();
    return;
  }
  out += color;
  body();
  out += kReset;
}

std::string stack_of(const Config& config) {
  return config.stack != nullptr ? config.stack() : call_stack();
}

}  // namespace

void Logger::write(Level level, std::string_view message, std::span<const Value> args) {
  const Impl& m = *impl_;
  const auto now = m.config.clock != nullptr ? m.config.clock() : std::chrono::system_clock::now();
  // All loggers of a thread share this buffer, so a sink must not log on the same thread from
  // inside its write(): that would clear the text it is being handed.
  thread_local std::string out;
  out.clear();
  const std::string_view lbl = label(level);

  switch (m.config.layout) {
    case Layout::json: {
      // A time layout of the user's may hold characters a JSON string must escape.
      thread_local std::string time;
      time.clear();
      append_time(time, m.time_format, now);
      out += R"({"_t":)";
      format::append_json_string(out, time);
      out += R"(, "_p":)";
      format::append_json_string(out, m.pid);
      out += R"(, "_l":")";
      out += lbl;
      out += R"(", "_n":)";
      format::append_json_string(out, m.name);
      out += R"(, "_m":)";
      format::append_json_string(out, message);
      bool stack_written = false;
      for_each_pair(args, [&](const Pair& pair) {
        out += ", ";
        if (pair.key == nullptr) {
          out += R"("_")";
        } else if (pair.key->kind() == Value::Kind::text) {
          const std::string_view k = pair.key->text();
          if (reserved(k)) {
            std::string renamed = "_";
            renamed += k;
            format::append_json_string(out, renamed);
          } else {
            format::append_json_string(out, k);
          }
        } else {
          // A JSON member name must be a string, so a key of another kind is first laid out as
          // text and then quoted: the integer 7 becomes "7".
          std::string k;
          format::append_value(k, *pair.key, false);
          format::append_json_string(out, k);
        }
        out += ':';
        format::append_json_value(out, pair.value);
        // Only the first failure value adds the call stack, so "_c" appears at most once however
        // many failures are passed.
        if (pair.value.kind() == Value::Kind::failure && !stack_written) {
          stack_written = true;
          out += R"(, "_c":)";
          format::append_json_string(out, stack_of(m.config));
        }
      });
      out += "}\n";
      break;
    }

    case Layout::text: {
      out += "_t: ";
      append_time(out, m.time_format, now);
      out += " _p: ";
      format::append_plain(out, m.pid, false);
      out += " _n: ";
      format::append_plain(out, m.name, false);
      out += " _l: ";
      out += lbl;
      out += " _m: ";
      format::append_plain(out, message, false);
      for_each_pair(args, [&](const Pair& pair) {
        out += ' ';
        append_key(out, pair.key, true);
        out += ": ";
        format::append_value(out, pair.value, false);
      });
      out += '\n';
      break;
    }

    case Layout::happy: {
      colored(out, m.time_color, [&] { append_time(out, m.time_format, now); });
      out += ' ';
      colored(out, m.level_color[level_index(level)], [&] { out += lbl; });
      out += ' ';
      colored(out, m.time_color, [&] { format::append_plain(out, m.name, true); });
      out += ' ';
      colored(out, m.message_color, [&] { format::append_plain(out, message, true); });
      // The column counts what the reader sees: everything since the line's last line end,
      // without the colour sequences.
      std::size_t column = format::columns_after_last_line(out);
      // Key and value are laid out apart from the entry because their widths must be known before
      // choosing between a space and a new line.
      thread_local std::string key;
      thread_local std::string value;
      for_each_pair(args, [&](const Pair& pair) {
        key.clear();
        value.clear();
        append_key(key, pair.key, false);
        format::append_value(value, pair.value, true);
        const std::size_t k = format::columns(key);
        const std::size_t v = format::columns(value);
        // A pair adds a space, the key, ": " and the value, so a line may fill the wrap column
        // exactly. With wrap 80, column 60 and a key of 5, a value of 12 gives 79 and stays,
        // ending at column 80; a value of 13 gives 80 and wraps. A pair wider than the line is not
        // split.
        const bool wrap =
            m.config.multiline ||
            (m.config.wrap > 0 && column + k + v + 2 >= static_cast<std::size_t>(m.config.wrap));
        if (wrap) {
          out += "\n  ";
          column = 2;
        } else {
          out += ' ';
          ++column;
        }
        colored(out, m.key_color, [&] {
          out += key;
          out += ": ";
        });
        colored(out, m.value_color, [&] { out += value; });
        // After a value with line ends, only the text behind the last one counts toward the
        // column, since the reader's line starts there.
        const auto newline = value.rfind('\n');
        column = newline == std::string::npos
                     ? column + k + 2 + v
                     : format::columns(std::string_view(value).substr(newline + 1));
      });
      out += '\n';
      break;
    }
  }

  // Fatal entries get no excerpt, and JSON is left out because extra lines would break its one
  // object per line.
  if (level == Level::error && m.config.stack_excerpt && m.config.layout != Layout::json) {
    const std::string stack = stack_of(m.config);
    const std::string& color = m.level_color[level_index(Level::error)];
    std::string_view rest = stack;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      const std::string_view frame = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      // Blank lines in the stack text are dropped.
      if (frame.empty()) {
        continue;
      }
      // Each frame is coloured by itself, so the reset comes before the line end and no colour
      // runs across lines.
      colored(out, color, [&] {
        out += "  ";
        format::append_plain(out, frame, false);
      });
      out += '\n';
    }
  }

  // The excerpt goes out in the same call as its entry, so another thread's entry cannot land
  // between them.
  m.sink.write(out);
}

}  // namespace circle::eventlog
