/*
 * Runs the idle sweep on its own thread, one part at a time, until stop() sets the flag and joins;
 * lock_ guards only that flag, so sweep_ is the thread's alone until the join.
 */
#include "server/sweeper.hpp"

#include <system_error>

#include "result/system_failure.hpp"

namespace circle::server {

Sweeper::Sweeper(SharedState& state, eventlog::Logger& log) : sweep_(state), log_(log) {}

Sweeper::~Sweeper() {
  stop();
}

Status Sweeper::start() {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& failed) {
    return system_failure("start the thread that forgets idle clients", failed.code().value());
  }
  return {};
}

void Sweeper::run() {
  std::unique_lock lock(lock_);
  while (!stop_) {
    lock.unlock();
    const bool under_way = sweep_.step();
    // Without a state file nothing keeps what a part found.
    sweep_.swept().clear();
    sweep_.report(log_);
    lock.lock();
    if (!under_way) {
      // The predicate is checked before waiting, so a stop set while the lock was released is not
      // missed.
      stopping_.wait_for(lock, ActivityClock::kTick, [this] { return stop_; });
    }
  }
}

void Sweeper::stop() {
  {
    const std::lock_guard lock(lock_);
    stop_ = true;
  }
  stopping_.notify_all();
  // False when start() never succeeded or an earlier stop() already joined, so the destructor may
  // follow an explicit stop().
  if (thread_.joinable()) {
    thread_.join();
    // Only after the join, since run() reports through sweep_ without a lock.
    sweep_.report(log_, /*now=*/true);
  }
}

}  // namespace circle::server
