#include "server/service.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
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
    if (i != 0 && (digits.size() - i) % 3 == 0) {
      out.push_back(' ');
    }
    out.push_back(digits[i]);
  }
}

// Appends `count` events in `seconds` as a rate: whole and grouped from 10 a second, two
// significant digits below.
void append_rate(std::string& out, std::uint64_t count, double seconds) {
  const double rate = seconds > 0 ? static_cast<double>(count) / seconds : 0;
  if (rate >= 10) {
    // 2^64 as a double: no count reaches it, and no cast to 64 bits can take it.
    constexpr double kBeyond = 18446744073709551616.0;
    append_grouped(out, rate >= kBeyond ? std::numeric_limits<std::uint64_t>::max()
                                        : static_cast<std::uint64_t>(std::round(rate)));
    return;
  }
  std::array<char, 32> digits{};
  const auto written =
      std::to_chars(digits.begin(), digits.end(), rate, std::chars_format::general, 2);
  out.append(digits.data(), written.ptr);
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
  line.append(figures.clients == 1 ? " client; " : " clients; ");
  append_rate(line, figures.answers, figures.seconds);
  line.append(" answers/s; ");
  append_rate(line, figures.dropped, figures.seconds);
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
