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

  // The bytes of one entry, in a buffer of the calling thread that the next entry reuses.
  [[nodiscard]] const std::string& lay_out(Level level, std::string_view message,
                                           std::span<const Value> args) const {
    const Entry entry{clock != nullptr ? clock() : std::chrono::system_clock::now(),
                      level,
                      pid,
                      name,
                      message,
                      args};
    thread_local std::string out;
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
    }
    if (level == Level::error && style.stack_excerpt && style.layout != Layout::json) {
      layout::append_excerpt(out, style);
    }
    if (journal) {
      layout::prefix_lines(out, traits(level).journal_prefix);
    }
    return out;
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
  std::atomic<std::uint64_t> suppressed_total{0};  // held back by the rate limit, ever
  std::function<void()> before_write;
};

Logger::Logger(std::string name, const Config& config, Sink& sink)
    : level_(static_cast<std::uint8_t>(level_for(config, name))),
      impl_(std::make_unique<Impl>(std::move(name), config, sink)) {}

Logger::~Logger() = default;

LogCounts Logger::counts() const noexcept {
  return {impl_->suppressed_total.load(std::memory_order_relaxed), 0};
}

void Logger::set_before_write(std::function<void()> hook) {
  impl_->before_write = std::move(hook);
}

void Logger::write(Level level, std::string_view message, std::span<const Value> args) {
  if (impl_->before_write) {
    impl_->before_write();
  }
  report_quiet_messages();
  put(level, message, args);
}

void Logger::write(RateLimited /*limited*/, Level level, std::string_view message,
                   std::span<const Value> args) {
  const RateLimiter::Admission admission = impl_->limiter.admit(message, impl_->steady_now());
  if (!admission.pass) {
    impl_->suppressed_total.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (impl_->before_write) {
    impl_->before_write();
  }
  if (admission.suppressed != 0) {
    report_suppressed(message, admission.suppressed);
  }
  report_quiet_messages();
  put(level, message, args);
}

void Logger::report_quiet_messages() {
  if (!impl_->limiter.holding_back()) [[likely]] {
    return;
  }
  for (const auto& [message, count] : impl_->limiter.take_quiet(impl_->steady_now())) {
    report_suppressed(message, count);
  }
}

void Logger::report_suppressed(std::string_view message, std::uint64_t count) {
  if (enabled(Level::warn)) {
    const Value notice[] = {"message", message, "count", count};
    put(Level::warn, "log entries suppressed", notice);
  }
}

void Logger::put(Level level, std::string_view message, std::span<const Value> args) {
  Impl& m = *impl_;
  if (m.lost.load(std::memory_order_relaxed) != 0 && !report_lost()) {
    // Written now, the entry would come before the news of the gap in front of it.
    m.lost.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (!m.sink.write(m.lay_out(level, message, args))) {
    m.lost.fetch_add(1, std::memory_order_relaxed);
  }
}

bool Logger::report_lost() {
  Impl& m = *impl_;
  const std::uint64_t count = m.lost.exchange(0, std::memory_order_relaxed);
  if (count == 0 || !enabled(Level::warn)) {
    return true;
  }
  const Value notice[] = {"count", count};
  if (m.sink.write(m.lay_out(Level::warn, "log entries lost", notice))) {
    return true;
  }
  m.lost.fetch_add(count, std::memory_order_relaxed);
  return false;
}

}  // namespace circle::eventlog
