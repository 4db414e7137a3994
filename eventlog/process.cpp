// The process's logger "~" on standard output: the terminal test, the journal's stream, the
// settings variables, the report of malformed settings on standard error and the disposition
// of SIGPIPE, all once, at the first use.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "eventlog/eventlog.hpp"
#include "streams/streams.hpp"

namespace circle::eventlog {
namespace {

std::string_view variable(const char* name) noexcept {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read once, at start
  return value == nullptr ? std::string_view{} : std::string_view(value);
}

// Whether `fd` is the stream that `journal_stream` (JOURNAL_STREAM's value) names.
bool is_journal_stream(int fd, std::string_view journal_stream) noexcept {
  const std::optional<StreamId> named = parse_journal_stream(journal_stream);
  struct stat status {};
  return named && ::fstat(fd, &status) == 0 &&
         static_cast<std::uint64_t>(status.st_dev) == named->device &&
         static_cast<std::uint64_t>(status.st_ino) == named->inode;
}

// Lets a write to a pipe or socket whose reader has gone fail with EPIPE rather than end the
// process. Should the call fail, the default stays: nothing better can be done about it.
void ignore_broken_pipe() noexcept {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;  // NOLINT(cppcoreguidelines-pro-type-union-access)
  static_cast<void>(::sigemptyset(&ignore.sa_mask));
  static_cast<void>(::sigaction(SIGPIPE, &ignore, nullptr));
}

std::unique_ptr<Sink> standard_output(const Output& output) {
  if (output.write_bound.count() > 0) {
    return std::make_unique<BoundedFdSink>(STDOUT_FILENO, output.write_bound);
  }
  return std::make_unique<FdSink>(STDOUT_FILENO);
}

struct ProcessLog {
  std::unique_ptr<Sink> sink;
  Logger logger;

  explicit ProcessLog(const Output& output)
      : sink(standard_output(output)), logger("~", configure(), *sink) {
    ignore_broken_pipe();
  }

  static Config configure() {
    Environment environment{
        .log = variable("CIRCLE_LOG"),
        .format = variable("CIRCLE_LOG_FORMAT"),
        .colors = variable("CIRCLE_LOG_COLORS"),
        .term = variable("TERM"),
        .terminal = streams::is_terminal(STDOUT_FILENO),
        .journal = is_journal_stream(STDOUT_FILENO, variable("JOURNAL_STREAM")),
    };
    Settings settings = parse_settings(environment);
    if (!settings.warnings.empty()) {
      std::string text;
      for (const auto& warning : settings.warnings) {
        text += "event log: ";
        text += warning;
        text += '\n';
      }
      // Standard error is where a program reports its own trouble; if that fails too, no one
      // is left to tell.
      static_cast<void>(FdSink(STDERR_FILENO).write(text));
    }
    return std::move(settings.config);
  }
};

}  // namespace

Logger& log(const Output& output) {
  // Never destroyed, so entries logged while the process ends still find their logger.
  static ProcessLog& process = *new ProcessLog(output);
  return process.logger;
}

}  // namespace circle::eventlog
