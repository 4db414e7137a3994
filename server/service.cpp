/*
 * Builds the text of each notice and hands it to one sender, which turns a failed send into a
 * counted error with context. The status line is made apart from that: a closure keeps the totals
 * and time of its last call and turns the growth since then into rates. The reporter's thread
 * joins the two, sending the closure's text once an interval until the destructor stops it. The
 * closure changes its own state without a lock, so two threads must not call it at once.
 */
#include "server/service.hpp"

#include <cmath>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "net/notice.hpp"
#include "result/system_failure.hpp"

namespace circle::server {
namespace {

// Appends `value` in groups of three digits parted by a blank.
void append_grouped(std::string& out, std::uint64_t value) {
  const std::string digits = std::to_string(value);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A blank goes in when the digits left, this one included, are a multiple of three: in 1204, i
    // = 1 leaves 3, giving "1 204". Testing i keeps 999 from starting with a blank.
    if (i != 0 && (digits.size() - i) % 3 == 0) {
      out.push_back(' ');
    }
    out.push_back(digits[i]);
  }
}

}  // namespace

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
    // Only the first line of the notice is quoted, so a failed ready() shows READY=1 without its
    // status.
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
  append_grouped(line, figures.clients);
  line.append(" clients; ");
  append_grouped(line, figures.answers_per_second);
  line.append(" answers/s; ");
  append_grouped(line, figures.dropped_per_second);
  line.append(" dropped/s");
  return line;
}

std::function<std::string()> status_of(std::string address, ServerCounters counters) {
  using Clock = std::chrono::steady_clock;
  const Totals first = sum(counters);
  return [address = std::move(address), counters = std::move(counters), before = first,
          since = Clock::now()]() mutable {
    const Totals now = sum(counters);
    const Clock::time_point at = Clock::now();
    const double seconds = std::chrono::duration<double>(at - since).count();
    const auto per_second = [seconds](std::uint64_t count) {
      // Two calls at one clock reading give 0 instead of a division by zero; 50 answers in 0.4 s
      // give 125.
      return seconds > 0
                 ? static_cast<std::uint64_t>(std::llround(static_cast<double>(count) / seconds))
                 : 0;
    };
    std::string line = status_line({address, now.clients, per_second(now.answers - before.answers),
                                    per_second(now.dropped - before.dropped)});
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
    // Without the mutex the flag could be set between the thread's test of it and its wait; the
    // wake-up would be lost and the join would last until the interval ran out.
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
  // Waiting comes first, so the first line goes out one interval after the start. The predicate
  // keeps a spurious wake-up from sending a line early.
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
