// One-shot timers: arm a callback to run once after a delay, on the queue's own thread, and
// stop it before it fires. The client re-sends an unanswered request from such callbacks
// while its main thread is blocked in a receive.
//
// A TimerQueue owns one thread that runs every callback, one at a time. Destroying the queue
// drops the timers still pending, lets a callback already running finish and joins the
// thread, so nothing a callback refers to is used after the queue's owner is gone, and the
// owner never waits for a pending timer's delay.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace circle::timer {

class TimerQueue;

// A handle to one armed timer. Copyable; it does not own the timer: dropping the handle leaves
// the timer armed, so a callback can arm the next timer of a chain and forget it.
class Timer {
 public:
  // A handle that refers to no timer; stop() does nothing.
  Timer() = default;

  // Keeps the timer from firing if it has not fired yet and returns true; returns false and
  // does nothing when it has already fired (or its callback is running), was stopped before,
  // or its queue is gone. Never waits for a running callback. Any thread may call it.
  bool stop();

 private:
  friend class TimerQueue;
  struct Key {
    std::chrono::steady_clock::time_point deadline;
    std::uint64_t id = 0;
    friend bool operator<(const Key& a, const Key& b) noexcept {
      return a.deadline != b.deadline ? a.deadline < b.deadline : a.id < b.id;
    }
  };
  struct Shared;

  Timer(std::weak_ptr<Shared> queue, Key key) : queue_(std::move(queue)), key_(key) {}

  std::weak_ptr<Shared> queue_;
  Key key_;
};

// A thread that runs armed callbacks when their delays have passed.
class TimerQueue {
 public:
  // Starts the queue's thread.
  TimerQueue();
  // Drops the pending timers without running them, waits for a callback that is running and
  // joins the thread. Must not be called from one of this queue's callbacks.
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Arms a one-shot timer: `callback` runs once on the queue's thread, `delay` after now,
  // unless the timer is stopped first. Callbacks may arm further timers and stop timers.
  Timer arm(std::chrono::nanoseconds delay, std::function<void()> callback);

  // How many timers are armed and have neither fired nor been stopped.
  [[nodiscard]] std::size_t pending() const;

 private:
  void run();

  std::shared_ptr<Timer::Shared> shared_;
  std::thread thread_;
};

// The state a queue shares with the handles of its timers.
struct Timer::Shared {
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::map<Key, std::function<void()>> armed;  // by deadline, then order of arming
  std::uint64_t next_id = 0;
  bool closing = false;
};

}  // namespace circle::timer
