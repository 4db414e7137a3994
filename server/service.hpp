// What the server tells the service manager that started it, by its readiness protocol: that
// it is ready, how it goes (a STATUS= line every few seconds) and that it is stopping. Each
// notice is one datagram to NOTIFY_SOCKET, sent without waiting, so a manager that does not
// read holds up nothing; a notice it cannot take is a failure, counted. When no service
// manager listens (NOTIFY_SOCKET unset or empty) nothing is sent and every notice succeeds.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "eventlog/eventlog.hpp"
#include "result/result.hpp"
#include "server/metrics.hpp"

namespace circle::server {

// The service manager's notify socket.
class ServiceManager {
 public:
  // The socket that NOTIFY_SOCKET names, read now; none when it is unset or empty.
  [[nodiscard]] static ServiceManager from_environment();
  // The socket at `path` (see net::send_local_datagram); empty: none.
  explicit ServiceManager(std::string path) : path_(std::move(path)) {}

  // True when a service manager listens.
  [[nodiscard]] bool listening() const noexcept { return !path_.empty(); }

  // "READY=1" with "STATUS=listening on ADDRESS": the socket is bound at `address` and the
  // state is loaded, so the service counts as started.
  [[nodiscard]] Status ready(std::string_view address);
  // "STATUS=" and `line`: how the server goes.
  [[nodiscard]] Status status(std::string_view line);
  // "STOPPING=1": the server is ending in order.
  [[nodiscard]] Status stopping();

  // The notices that could not be sent so far; any thread may ask.
  [[nodiscard]] std::uint64_t failures() const noexcept {
    return failures_.load(std::memory_order_relaxed);
  }

 private:
  Status notify(std::string_view state);

  std::string path_;
  std::atomic<std::uint64_t> failures_{0};
};

// What the status line tells: the clients now, and what one interval saw.
struct StatusFigures {
  std::string_view address;  // where the server listens
  std::uint64_t clients = 0;
  std::uint64_t answers = 0;  // in the interval
  std::uint64_t dropped = 0;  // in the interval
  double seconds = 0;         // the interval's length; 0: no rates, none counted
};

// "listening on ADDRESS; C clients; A answers/s; D dropped/s" ("1 client" for one): the rates
// over the interval, from 10 a second up whole, below it with two significant digits
// (0.2 answers/s for one answer in 5 seconds), so that an interval with an answer never shows
// 0; the client count and whole rates in groups of three digits parted by a blank (1 204).
[[nodiscard]] std::string status_line(const StatusFigures& figures);

// The status line of the server that `counters` count, serving at `address`, as a function to
// call every interval: the answers and drops since its call before (or since it was made),
// summed over every worker and the registrar, as rates over the time between the calls.
[[nodiscard]] std::function<std::string()> status_of(std::string address, ServerCounters counters);

// Sends a status line to the service manager every interval, from a thread of its own, until
// destroyed. A line the manager cannot take is counted by the manager (failures()), and the
// next interval brings a fresh one; the first failure after a line that went through is
// logged (Error "notifying service manager"), the ones that follow it only counted, so a
// manager that stopped reading costs the log one entry, not one every interval.
class StatusReporter {
 public:
  // Once started, every `interval`, `line` makes the text of the STATUS= notice for
  // `manager`; failures are logged to `log`. Both must outlive the reporter.
  StatusReporter(ServiceManager& manager, std::chrono::milliseconds interval,
                 std::function<std::string()> line, eventlog::Logger& log);
  StatusReporter(const StatusReporter&) = delete;
  StatusReporter& operator=(const StatusReporter&) = delete;
  // Stops the thread, if it was started; a notice under way is finished (it never waits).
  ~StatusReporter();

  // Starts the thread that sends the lines; fails when the system gives no thread.
  [[nodiscard]] Status start();

 private:
  void run();

  ServiceManager& manager_;
  std::chrono::milliseconds interval_;
  std::function<std::string()> line_;
  eventlog::Logger& log_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace circle::server
