// The event log: levelled entries of a message and key/value pairs, written whole, one entry
// per write, in the "happy" (terminal), "JSON", "text" or "logfmt" layout. Both programs log
// through one logger named "~" (log()), configured from whether standard output is a terminal and
// from the settings variables (parse_settings(); docs/eventlog.md describes them for users);
// tests build their own Logger over a MemorySink with a fixed clock and process id.
//
// This header is the library's front door: it brings the levels (level.hpp), the values and
// entries (entry.hpp), the configuration (config.hpp), the settings parser (settings.hpp),
// the sinks (sink.hpp) and the call stack (stack.hpp) along with the Logger.
//
// A call whose level is off costs one comparison: nothing is formatted or allocated. An
// enabled entry is formatted in a buffer of the logging thread, without heap allocation once
// the thread has logged before (except to keep the call stack of a path it logs from for
// the first time).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "eventlog/config.hpp"
#include "eventlog/entry.hpp"
#include "eventlog/level.hpp"
#include "eventlog/settings.hpp"
#include "eventlog/sink.hpp"
#include "eventlog/stack.hpp"

namespace circle::eventlog {

// Marks a log call whose entry someone outside the program can cause at will: a datagram from
// the network that does not decode, names a stranger, repeats, or whose reply cannot be sent.
// Such entries pass a token bucket per message (Config::limit, 100 a second after a burst of
// 100 by default; CIRCLE_LOG_FORMAT's limit=N), so a flood costs the log a bounded number of
// entries per second. Entries held back are counted per message and reported in one notice
// "log entries suppressed" with "message" (the message held back) and "count": before the
// next entry of that message that passes, or before any later entry once that message's
// flood is over (its bucket full again, about a second after the flood's last entry). The
// notice is a Warning when the logger writes Warnings, and otherwise takes the least severe
// level the logger writes, so that it is written whenever the entries it stands for would
// have been (see Logger::notice_level).
//
//   log.error(eventlog::rate_limited, "decode message", "error", decoded.error());
//
// The message must be one of the program's fixed texts (each distinct message has a bucket
// for the life of the logger). The arguments are computed before the call, so a call site
// whose arguments are costly to make can ask enabled(level) first, as for any entry.
// Entries that the program's own state causes (start-up, progress) are not rate-limited.
struct RateLimited {
  explicit constexpr RateLimited() = default;
  // Whether a failure value brings the logging thread's call stack along (see
  // caused_by_sender).
  enum class Stack : std::uint8_t { kept, left_out };
  explicit constexpr RateLimited(Stack with) : stack(with) {}
  Stack stack = Stack::kept;
};
inline constexpr RateLimited rate_limited{};
// Marks a rate-limited entry about what a remote sender did (a datagram that does not decode,
// a stranger, a repeat, a reply that cannot reach it): its call stack would be the receive
// loop's own frames, the same for every such entry, which tells nobody anything, so neither
// the JSON and logfmt layouts' stack nor the excerpt after an ERR entry comes with it.
//
//   log.error(eventlog::caused_by_sender, "decode message", "error", failure, "client", from);
inline constexpr RateLimited caused_by_sender{RateLimited::Stack::left_out};

// What a logger did not write, as totals since it was made.
struct LogCounts {
  std::uint64_t suppressed;  // entries held back by the rate limit
  std::uint64_t lost;        // entries the sink did not take or could not write
};

// A named logger. Its methods may be called from several threads at once.
class Logger {
 public:
  // A logger writing to `sink`, which must outlive it, at the level level_for(config, name).
  Logger(std::string name, const Config& config, Sink& sink);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // The totals of entries suppressed and lost so far; may be read from any thread while
  // others log.
  [[nodiscard]] LogCounts counts() const noexcept;

  // Writes the notices of entries suppressed or lost that are still to be reported, as the
  // next entry would: for a program about to end, whose last entries may have been lost or
  // held back. Call it before main returns; not from an exit handler, when the calling
  // thread's buffers may already be gone.
  void write_pending_notices();

  // The level of the notices "log entries suppressed" and "log entries lost": Warning when
  // the logger writes Warnings; otherwise the least severe level it writes, which every entry
  // a notice stands for had, since an entry is only suppressed or lost once it has passed the
  // level test.
  [[nodiscard]] Level notice_level() const noexcept {
    return enabled(Level::warn) ? Level::warn : static_cast<Level>(level_);
  }

  // True when an entry of `level` would be written.
  [[nodiscard]] bool enabled(Level level) const noexcept {
    return static_cast<std::uint8_t>(level) <= level_;
  }

  // Log calls: a message, then the arguments as key, value, key, value...; a single argument,
  // or a lone last one, is shown under the key "_". A key that is not text is shown as its
  // value would be.
  template <class... Args>
  void fatal(std::string_view message, const Args&... args) {
    emit(Level::fatal, message, args...);
  }
  template <class... Args>
  void error(std::string_view message, const Args&... args) {
    emit(Level::error, message, args...);
  }
  template <class... Args>
  void warn(std::string_view message, const Args&... args) {
    emit(Level::warn, message, args...);
  }
  template <class... Args>
  void info(std::string_view message, const Args&... args) {
    emit(Level::info, message, args...);
  }
  template <class... Args>
  void debug(std::string_view message, const Args&... args) {
    emit(Level::debug, message, args...);
  }

  template <class... Args>
  void trace(std::string_view message, const Args&... args) {
    emit(Level::trace, message, args...);
  }

  // Rate-limited log calls (see RateLimited): the same as above, after the message's bucket.
  template <class... Args>
  void error(RateLimited limited, std::string_view message, const Args&... args) {
    emit(limited, Level::error, message, args...);
  }
  template <class... Args>
  void warn(RateLimited limited, std::string_view message, const Args&... args) {
    emit(limited, Level::warn, message, args...);
  }
  template <class... Args>
  void info(RateLimited limited, std::string_view message, const Args&... args) {
    emit(limited, Level::info, message, args...);
  }
  template <class... Args>
  void debug(RateLimited limited, std::string_view message, const Args&... args) {
    emit(limited, Level::debug, message, args...);
  }

  // A log call at `level`.
  template <class... Args>
  void emit(Level level, std::string_view message, const Args&... args) {
    if (!enabled(level)) [[likely]] {
      return;
    }
    if constexpr (sizeof...(Args) == 0) {
      write(level, message, {});
    } else {
      const Value values[] = {Value(args)...};
      write(level, message, values);
    }
  }

  // A rate-limited log call at `level`.
  template <class... Args>
  void emit(RateLimited limited, Level level, std::string_view message, const Args&... args) {
    if (!enabled(level)) [[likely]] {
      return;
    }
    if constexpr (sizeof...(Args) == 0) {
      write(limited, level, message, {});
    } else {
      const Value values[] = {Value(args)...};
      write(limited, level, message, values);
    }
  }

  // Formats one entry and hands it to the sink in one piece. Does not test the level.
  void write(Level level, std::string_view message, std::span<const Value> args);
  // The same for a rate-limited entry: written only when its message's bucket lets it pass.
  void write(RateLimited limited, Level level, std::string_view message,
             std::span<const Value> args);

 private:
  struct Impl;
  // Reports the held-back entries of messages whose flood is over. The entries are laid out
  // in `out`, here and below.
  void report_quiet_messages(std::string& out);
  // Writes the notice "log entries suppressed" for `count` entries of `message` held back.
  void report_suppressed(std::string_view message, std::uint64_t count, std::string& out);
  // Lays out one entry and hands it to the sink, after the count of entries lost before it;
  // the level is not tested. `with_stack` false leaves the call stack out.
  void put(Level level, std::string_view message, std::span<const Value> args, std::string& out,
           bool with_stack = true);
  // Writes the notice "log entries lost" with the count; false when the sink does not take
  // it either, and the count stays.
  bool report_lost(std::string& out);

  std::uint8_t level_;
  std::unique_ptr<Impl> impl_;
};

// How the process's logger writes to standard output.
struct Output {
  // Nonzero: entries go to standard output through a writer thread of the log's own, with a
  // queue of this many bytes (see QueuedSink), so the threads that log never wait for it. An
  // entry that does not fit is dropped, and the notice "log entries lost" with "count" comes
  // before the next entry that is queued. As the process ends (a return from main or
  // exit()), the writer is given at most `final_flush` to write what is queued; what it has
  // not written by then is not written. (A program that stops in order writes the pending
  // notices first: Logger::write_pending_notices.)
  // Zero: each entry is written by the thread that logs it, waiting as long as standard
  // output makes it wait, as the client's entries are, which share the terminal with its
  // prompts and answers and must keep their place among them; an entry that standard output
  // cannot take goes to standard error instead.
  std::size_t queue_bytes = 0;
  std::chrono::milliseconds final_flush{1000};
};

// The process's logger "~" on standard output, set up by the first call, which also decides
// how it writes (`output`; later calls get the same logger whatever they pass). It is
// configured from whether standard output is a terminal and from the settings variables
// CIRCLE_LOG, CIRCLE_LOG_FORMAT and CIRCLE_LOG_COLORS (and TERM). A malformed setting falls
// back to its default and is reported once on standard error.
//
// Setting it up also makes the whole process ignore SIGPIPE: a reader of standard output
// that goes away then shows as a failed write (EPIPE), which the log counts and a program's
// own output reports, instead of ending the process.
Logger& log(const Output& output = {});

}  // namespace circle::eventlog
