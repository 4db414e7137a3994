// The thread that sweeps the idle clients when there is no state file (with one, the
// registrar's thread does: server/registrar.hpp): a part of a pass at a time
// (server/idle_sweep.hpp), and between passes a tick of the activity clock every 100 ms.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "eventlog/eventlog.hpp"
#include "result/result.hpp"
#include "server/idle_sweep.hpp"
#include "server/shared_state.hpp"

namespace circle::server {

class Sweeper {
 public:
  // Sweeps `state` and logs to `log`; both must outlive it.
  Sweeper(SharedState& state, eventlog::Logger& log);
  Sweeper(const Sweeper&) = delete;
  Sweeper& operator=(const Sweeper&) = delete;
  // Stops it, as stop() does.
  ~Sweeper();

  // Runs on a thread of its own until stop(). Fails when the thread cannot start.
  [[nodiscard]] Status start();
  // Ends the thread, and tells the clients forgotten that it has not told yet.
  void stop();

 private:
  void run();

  IdleSweep sweep_;
  eventlog::Logger& log_;
  std::mutex lock_;
  std::condition_variable stopping_;
  bool stop_ = false;  // under lock_
  std::thread thread_;
};

}  // namespace circle::server
