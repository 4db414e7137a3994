// The process's logger "~" on standard output: the terminal test, the journal's stream, the
// settings variables, the report of malformed settings on standard error and the disposition
// of SIGPIPE, all once, at the first use.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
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

struct ProcessLog {
  // Standard output. Written by the thread that logs, an entry it cannot take goes to
  // standard error, where a program reports its own trouble; written by the queue's writer,
  // it is counted as lost instead, for the notice.
  std::unique_ptr<FdSink> direct;
  std::unique_ptr<QueuedSink> queue;  // between the logger and `direct`, when asked for
  std::chrono::milliseconds final_flush;
  Logger logger;

  explicit ProcessLog(const Output& output)
      : direct(
            std::make_unique<FdSink>(STDOUT_FILENO, output.queue_bytes > 0 ? -1 : STDERR_FILENO)),
        queue(output.queue_bytes > 0 ? std::make_unique<QueuedSink>(*direct, output.queue_bytes)
                                     : nullptr),
        final_flush(output.final_flush),
        logger("~", configure(), queue ? static_cast<Sink&>(*queue) : *direct) {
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

ProcessLog* process_log = nullptr;

// As the process ends: at most the final flush's time for the writer. The queue is never
// destroyed, since destroying it would wait for as long as standard output makes it wait;
// what the writer has not written by then ends with the process. Nothing is laid out here:
// the calling thread's buffers are already gone.
void flush_at_exit() {
  static_cast<void>(process_log->queue->flush(process_log->final_flush));
}

}  // namespace

Logger& log(const Output& output) {
  // Never destroyed, so entries logged while the process ends still find their logger.
  static ProcessLog& process = [&]() -> ProcessLog& {
    process_log = new ProcessLog(output);
    if (process_log->queue) {
      // Should it not be registered, the process ends as it would have without a queue's
      // flush: only entries still queued are not written.
      static_cast<void>(std::atexit(flush_at_exit));
    }
    return *process_log;
  }();
  return process.logger;
}

}  // namespace circle::eventlog
