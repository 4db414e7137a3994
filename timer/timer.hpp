// One-shot timers: arm a callback to run once after a delay, on a thread other than the one
// that armed it, and stop it before it fires. The client re-sends an unanswered request from
// such callbacks while its main thread is blocked in a receive.
//
// Code that arms timers takes a Scheduler. The program gives it a TimerQueue, which owns one
// thread that runs every callback, one at a time, on the steady clock. Tests give it a
// ManualTimerQueue, whose clock stands still until the test moves it and which runs the
// callbacks that fall due on the test's own thread, so a test of five-second periods takes
// no time and cannot be upset by a loaded machine.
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

using Clock = std::chrono::steady_clock;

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
  friend class ManualTimerQueue;
  struct Key {
    Clock::time_point deadline;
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

// What arms timers, and the clock their delays are measured on.
class Scheduler {
 public:
  virtual ~Scheduler() = default;

  // Arms a one-shot timer: `callback` runs once, `delay` after now(), on a thread other than
  // the caller's, unless the timer is stopped first. Callbacks may arm further timers and
  // stop timers. Any thread may call it.
  virtual Timer arm(std::chrono::nanoseconds delay, std::function<void()> callback) = 0;

  // How many timers are armed and have neither fired nor been stopped.
  [[nodiscard]] virtual std::size_t pending() const = 0;

  // The time on the clock that deadlines are measured on.
  [[nodiscard]] virtual Clock::time_point now() const = 0;
};

// A thread that runs armed callbacks when their delays have passed on the steady clock.
// Destroying the queue drops the timers still pending, lets a callback already running finish
// and joins the thread, so nothing a callback refers to is used after the queue's owner is
// gone, and the owner never waits for a pending timer's delay.
class TimerQueue final : public Scheduler {
 public:
  // Starts the queue's thread.
  TimerQueue();
  // Drops the pending timers without running them, waits for a callback that is running and
  // joins the thread. Must not be called from one of this queue's callbacks.
  ~TimerQueue() override;
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Callbacks run on the queue's thread, one at a time.
  Timer arm(std::chrono::nanoseconds delay, std::function<void()> callback) override;
  [[nodiscard]] std::size_t pending() const override;
  [[nodiscard]] Clock::time_point now() const override { return Clock::now(); }

 private:
  void run();

  std::shared_ptr<Timer::Shared> shared_;
  std::thread thread_;
};

// Timers on a clock that only advance() moves, for tests. Callbacks run on the thread that
// calls advance(); arming and stopping may come from any thread, such as a session's thread
// blocked in a receive. Destroying the queue drops the timers still pending.
class ManualTimerQueue final : public Scheduler {
 public:
  ManualTimerQueue();
  ~ManualTimerQueue() override;
  ManualTimerQueue(const ManualTimerQueue&) = delete;
  ManualTimerQueue& operator=(const ManualTimerQueue&) = delete;

  Timer arm(std::chrono::nanoseconds delay, std::function<void()> callback) override;
  [[nodiscard]] std::size_t pending() const override;
  [[nodiscard]] Clock::time_point now() const override;

  // Moves the clock `by` forward. Every timer whose deadline falls within that time fires,
  // in order of deadline (then of arming), with the clock standing at its deadline while its
  // callback runs, so a timer that a callback arms fires within the same call when its own
  // deadline falls within it too. Must not be called from a callback.
  void advance(std::chrono::nanoseconds by);

  // Waits until `count` timers due at `deadline` are pending, so a test knows that another
  // thread has armed the timer it is about to make fire (count it with any timer already due
  // then, such as the rest of an ended chain); false when that takes longer than `patience`,
  // which is a guard against a hang, not a measurement.
  [[nodiscard]] bool await_pending_at(
      Clock::time_point deadline, std::size_t count = 1,
      std::chrono::milliseconds patience = std::chrono::seconds(10));

  // How many timers have been armed since the queue was made, fired and stopped ones too.
  [[nodiscard]] std::uint64_t armed() const;
  // Waits until more than `count` timers have been armed, so a test knows that another thread
  // has armed a timer whose deadline may equal one armed before; false after `patience`.
  [[nodiscard]] bool await_armed_beyond(
      std::uint64_t count, std::chrono::milliseconds patience = std::chrono::seconds(10));

 private:
  std::shared_ptr<Timer::Shared> shared_;
  Clock::time_point now_;  // under shared_->mutex
};

// The state a queue shares with the handles of its timers.
struct Timer::Shared {
  mutable std::mutex mutex;
  std::condition_variable wake;                // a timer was armed, or the queue is closing
  std::map<Key, std::function<void()>> armed;  // by deadline, then order of arming
  std::uint64_t next_id = 0;
  bool closing = false;  // a TimerQueue is being destroyed

  // Adds a timer due at `deadline`; the caller holds `mutex`.
  Key add(Clock::time_point deadline, std::function<void()> callback);
};

}  // namespace circle::timer
