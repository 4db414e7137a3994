// The Logger: it prepares its layout's style once, then each entry is laid out in a buffer
// owned by the logging thread, so a warm thread formats without touching the heap, and
// leaves in one sink call. Rate-limited entries pass their message's bucket first; entries the
// sink could not take are counted and reported before the next one that it takes.
#include <unistd.h>

#include <atomic>
#include <string>
#include <utility>

#include "eventlog/eventlog.hpp"
#include "eventlog/layout.hpp"
#include "eventlog/limit.hpp"

namespace circle::eventlog {

struct Logger::Impl {
  Impl(std::string logger_name, const Config& config, Sink& destination)
      : name(std::move(logger_name)),
        sink(destination),
        pid(config.pid.empty() ? std::to_string(::getpid()) : config.pid),
        clock(config.clock),
        steady_clock(config.steady_clock),
        style(layout::make_style(config)),
        journal(config.journal),
        limiter(config.limit) {}

  [[nodiscard]] std::chrono::steady_clock::time_point steady_now() const {
    return steady_clock != nullptr ? steady_clock() : std::chrono::steady_clock::now();
  }

  // The bytes of one entry, laid out in `out`.
  [[nodiscard]] const std::string& lay_out(Level level, std::string_view message,
                                           std::span<const Value> args, std::string& out,
                                           bool with_stack = true) const {
    const Entry entry{clock != nullptr ? clock() : std::chrono::system_clock::now(),
                      level,
                      pid,
                      name,
                      message,
                      args,
                      with_stack};
    out.clear();
    switch (style.layout) {
      case Layout::json:
        layout::append_json(out, entry, style);
        break;
      case Layout::text:
        layout::append_text(out, entry, style);
        break;
      case Layout::happy:
        layout::append_happy(out, entry, style);
        break;
      case Layout::logfmt:
        layout::append_logfmt(out, entry, style);
        break;
    }
    // The JSON and logfmt layouts carry the stack in the entry's line, after a failure.
    if (level == Level::error && with_stack && style.stack_excerpt &&
        (style.layout == Layout::happy || style.layout == Layout::text)) {
      layout::append_excerpt(out, style);
    }
    if (journal) {
      layout::prefix_lines(out, traits(level).journal_prefix);
    }
    return out;
  }

  // Counts `count` entries as lost, for the next notice and for the totals.
  void count_lost(std::uint64_t count) noexcept {
    lost.fetch_add(count, std::memory_order_relaxed);
    lost_total.fetch_add(count, std::memory_order_relaxed);
  }

  // Counts the entries that the sink took but could not write after all.
  void count_sink_failures() noexcept {
    if (const std::uint64_t failed = sink.take_failed(); failed != 0) {
      count_lost(failed);
    }
  }

  std::string name;
  Sink& sink;
  std::string pid;
  std::chrono::system_clock::time_point (*clock)();
  std::chrono::steady_clock::time_point (*steady_clock)();
  layout::Style style;
  bool journal;
  RateLimiter limiter;
  std::atomic<std::uint64_t> lost{0};  // entries the sink could not take, not reported yet
  std::atomic<std::uint64_t> suppressed_total{0};
  std::atomic<std::uint64_t> lost_total{0};
};

Logger::Logger(std::string name, const Config& config, Sink& sink)
    : level_(static_cast<std::uint8_t>(level_for(config, name))),
      impl_(std::make_unique<Impl>(std::move(name), config, sink)) {}

Logger::~Logger() = default;

namespace {

// The buffer the calling thread lays its entries out in, which its next entry reuses.
std::string& thread_buffer() {
  thread_local std::string out;
  return out;
}

}  // namespace

void Logger::write(Level level, std::string_view message, std::span<const Value> args) {
  std::string& out = thread_buffer();
  report_quiet_messages(out);
  put(level, message, args, out);
}

void Logger::write(RateLimited limited, Level level, std::string_view message,
                   std::span<const Value> args) {
  const RateLimiter::Admission admission = impl_->limiter.admit(message, impl_->steady_now());
  if (!admission.pass) {
    impl_->suppressed_total.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::string& out = thread_buffer();
  if (admission.suppressed != 0) {
    report_suppressed(message, admission.suppressed, out);
  }
  report_quiet_messages(out);
  put(level, message, args, out, limited.stack == RateLimited::Stack::kept);
}

void Logger::report_quiet_messages(std::string& out) {
  if (!impl_->limiter.holding_back()) [[likely]] {
    return;
  }
  for (const auto& [message, count] : impl_->limiter.take_quiet(impl_->steady_now())) {
    report_suppressed(message, count, out);
  }
}

void Logger::report_suppressed(std::string_view message, std::uint64_t count, std::string& out) {
  const Value notice[] = {"message", message, "count", count};
  put(notice_level(), "log entries suppressed", notice, out);
}

void Logger::put(Level level, std::string_view message, std::span<const Value> args,
                 std::string& out, bool with_stack) {
  Impl& m = *impl_;
  m.count_sink_failures();
  if (m.lost.load(std::memory_order_relaxed) != 0 && !report_lost(out)) {
    // Written now, the entry would come before the news of the gap in front of it.
    m.count_lost(1);
    return;
  }
  if (!m.sink.write(m.lay_out(level, message, args, out, with_stack))) {
    m.count_lost(1);
  }
}

bool Logger::report_lost(std::string& out) {
  Impl& m = *impl_;
  const std::uint64_t count = m.lost.exchange(0, std::memory_order_relaxed);
  if (count == 0) {
    return true;
  }
  const Value notice[] = {"count", count};
  if (m.sink.write(m.lay_out(notice_level(), "log entries lost", notice, out))) {
    return true;
  }
  m.lost.fetch_add(count, std::memory_order_relaxed);
  return false;
}

LogCounts Logger::counts() const noexcept {
  // Entries a queue took and then could not write count from when it says so.
  impl_->count_sink_failures();
  return {impl_->suppressed_total.load(std::memory_order_relaxed),
          impl_->lost_total.load(std::memory_order_relaxed)};
}

void Logger::write_pending_notices() {
  std::string& out = thread_buffer();
  if (impl_->limiter.holding_back()) {
    // Floods still going on are reported too: no later entry will carry their counts.
    for (const auto& [message, count] :
         impl_->limiter.take_quiet(std::chrono::steady_clock::time_point::max())) {
      report_suppressed(message, count, out);
    }
  }
  impl_->count_sink_failures();
  // A notice the sink does not take stays counted; nothing later can carry it.
  static_cast<void>(report_lost(out));
}

}  // namespace circle::eventlog
