// The process's logger "~" on standard output: the terminal test, the settings variables
// and the report of malformed settings on standard error, all once, at the first use.
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "eventlog/eventlog.hpp"

namespace circle::eventlog {
namespace {

std::string_view variable(const char* name) noexcept {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read once, at start
  return value == nullptr ? std::string_view{} : std::string_view(value);
}

// Whether `fd` is a terminal: a terminal-attributes query succeeds only on one.
bool is_terminal(int fd) noexcept {
  termios attributes{};
  return ::tcgetattr(fd, &attributes) == 0;
}

struct ProcessLog {
  FdSink sink{STDOUT_FILENO};
  Logger logger;

  ProcessLog() : logger("~", configure(), sink) {}

  static Config configure() {
    Environment environment{
        .log = variable("CIRCLE_LOG"),
        .format = variable("CIRCLE_LOG_FORMAT"),
        .colors = variable("CIRCLE_LOG_COLORS"),
        .term = variable("TERM"),
        .terminal = is_terminal(STDOUT_FILENO),
    };
    Settings settings = parse_settings(environment);
    if (!settings.warnings.empty()) {
      std::string text;
      for (const auto& warning : settings.warnings) {
        text += "event log: ";
        text += warning;
        text += '\n';
      }
      FdSink(STDERR_FILENO).write(text);
    }
    return std::move(settings.config);
  }
};

}  // namespace

Logger& log() {
  // Never destroyed, so entries logged while the process ends still find their logger.
  static ProcessLog& process = *new ProcessLog();
  return process.logger;
}

}  // namespace circle::eventlog
