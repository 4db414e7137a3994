/*
 * Builds the notices for the service manager and passes each through notify(), the one place that
 * sends and counts failures. For the status line, status_of() keeps the last totals and their time
 * and hands the difference to status_line(), which turns it into rates. The reporter's thread
 * joins the two: it calls the line function once an interval and gives the text to the manager,
 * until the destructor wakes and joins it.
 */
#include "server/service.hpp"

#include <cstdlib>
#include <system_error>
#include <utility>

#include "net/notice.hpp"
#include "result/system_failure.hpp"
#include "text/figures.hpp"

namespace circle::server {

ServiceManager ServiceManager::from_environment() {
  const char* path = std::getenv("NOTIFY_SOCKET");
  return ServiceManager(path != nullptr ? path : "");
}

Status ServiceManager::notify(std::string_view state) {
  if (!listening()) {
    return {};
  }
  Status sent = net::send_local_datagram(path_, state);
  if (!sent) {
    failures_.fetch_add(1, std::memory_order_relaxed);
    std::string text = "notify the service manager of ";
    // Only the notice's first line goes into the error, READY=1 for the two-line ready notice;
    // without a newline find() gives npos and substr() keeps the whole text.
    text.append(state.substr(0, state.find('\n'))).append(": ");
    text.append(sent.error().description());
    return Error(sent.error().kind(), std::move(text), sent.error().system_error());
  }
  return sent;
}

Status ServiceManager::ready(std::string_view address) {
  std::string state = "READY=1\nSTATUS=listening on ";
  state.append(address);
  return notify(state);
}

Status ServiceManager::status(std::string_view line) {
  std::string state = "STATUS=";
  state.append(line);
  return notify(state);
}

Status ServiceManager::stopping() {
  return notify("STOPPING=1");
}

std::string status_line(const StatusFigures& figures) {
  std::string line = "listening on ";
  line.append(figures.address).append("; ");
  text::append_grouped(line, figures.clients);
  line.append(figures.clients == 1 ? " client; " : " clients; ");
  text::append_rate(line, figures.answers, figures.seconds);
  line.append(" answers/s; ");
  text::append_rate(line, figures.dropped, figures.seconds);
  line.append(" dropped/s");
  return line;
}

std::function<std::string()> status_of(std::string address, ServerCounters counters) {
  using Clock = std::chrono::steady_clock;
  // The baseline of the first interval, so that what was counted before this call never shows as a
  // rate.
  const Totals first = sum(counters);
  return [address = std::move(address), counters = std::move(counters), before = first,
          since = Clock::now()]() mutable {
    const Totals now = sum(counters);
    const Clock::time_point at = Clock::now();
    const double seconds = std::chrono::duration<double>(at - since).count();
    std::string line = status_line({address, now.clients, now.answers - before.answers,
                                    now.dropped - before.dropped, seconds});
    before = now;
    since = at;
    return line;
  };
}

StatusReporter::StatusReporter(ServiceManager& manager, std::chrono::milliseconds interval,
                               std::function<std::string()> line, eventlog::Logger& log)
    : manager_(manager), interval_(interval), line_(std::move(line)), log_(log) {}

Status StatusReporter::start() {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& failed) {
    return system_failure("start the thread that sends the status lines", failed.code().value());
  }
  return {};
}

StatusReporter::~StatusReporter() {
  {
    // Set under the mutex, so that the thread cannot find the flag false and then miss the wake-up
    // before it sleeps.
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) {
    thread_.join();
  }
}

void StatusReporter::run() {
  std::unique_lock lock(mutex_);
  bool failing = false;
  // False after a full interval, so the first line leaves one interval after the start; true as
  // soon as stop_ is set, which ends the loop without sitting out the interval.
  while (!wake_.wait_for(lock, interval_, [this] { return stop_; })) {
    // Counted by the manager when it fails.
    const Status sent = manager_.status(line_());
    if (!sent && !failing) {
      log_.error("notifying service manager", "error", sent.error());
    }
    failing = !sent;
  }
}

}  // namespace circle::server
