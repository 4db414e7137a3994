// The Logger: it prepares its layout's style once, then each entry is laid out in a buffer
// owned by the logging thread, so a warm thread formats without touching the heap, and
// leaves in one sink call.
#include <unistd.h>

#include <string>
#include <utility>

#include "eventlog/eventlog.hpp"
#include "eventlog/layout.hpp"

namespace circle::eventlog {

struct Logger::Impl {
  std::string name;
  Sink& sink;
  std::string pid;
  std::chrono::system_clock::time_point (*clock)();
  layout::Style style;
};

Logger::Logger(std::string name, const Config& config, Sink& sink)
    : level_(static_cast<std::uint8_t>(level_for(config, name))),
      impl_(std::make_unique<Impl>(Impl{
          std::move(name),
          sink,
          config.pid.empty() ? std::to_string(::getpid()) : config.pid,
          config.clock,
          layout::make_style(config),
      })) {}

Logger::~Logger() = default;

void Logger::write(Level level, std::string_view message, std::span<const Value> args) {
  const Impl& m = *impl_;
  const Entry entry{m.clock != nullptr ? m.clock() : std::chrono::system_clock::now(),
                    level,
                    m.pid,
                    m.name,
                    message,
                    args};
  thread_local std::string out;
  out.clear();
  switch (m.style.layout) {
    case Layout::json:
      layout::append_json(out, entry, m.style);
      break;
    case Layout::text:
      layout::append_text(out, entry, m.style);
      break;
    case Layout::happy:
      layout::append_happy(out, entry, m.style);
      break;
  }
  if (level == Level::error && m.style.stack_excerpt && m.style.layout != Layout::json) {
    layout::append_excerpt(out, m.style);
  }
  m.sink.write(out);
}

}  // namespace circle::eventlog
