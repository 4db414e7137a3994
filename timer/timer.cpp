#include "timer/timer.hpp"

#include <utility>

namespace circle::timer {

Timer::Key Timer::Shared::add(Clock::time_point deadline, std::function<void()> callback) {
  // The rising id keeps keys distinct when deadlines are equal, so emplace always inserts and ties
  // fire in order of arming.
  const Key key{deadline, next_id++};
  armed.emplace(key, std::move(callback));
  return key;
}

bool Timer::stop() {
  // The strong reference keeps the mutex and map alive until stop() returns, even if the queue is
  // destroyed meanwhile.
  const std::shared_ptr<Shared> shared = queue_.lock();
  if (!shared) {
    return false;
  }
  std::function<void()> dropped;  // destroyed after the lock is released
  {
    const std::lock_guard lock(shared->mutex);
    const auto found = shared->armed.find(key_);
    if (found == shared->armed.end()) {
      return false;
    }
    dropped = std::move(found->second);
    shared->armed.erase(found);
  }
  return true;
}

// shared_ is declared before thread_, so the state exists before run() starts using it.
TimerQueue::TimerQueue() : shared_(std::make_shared<Timer::Shared>()), thread_([this] { run(); }) {}

TimerQueue::~TimerQueue() {
  std::map<Timer::Key, std::function<void()>> dropped;
  {
    const std::lock_guard lock(shared_->mutex);
    shared_->closing = true;
    dropped.swap(shared_->armed);
  }
  shared_->wake.notify_all();
  // Joined without the mutex, since run() must take it again after a callback before it can see
  // closing.
  thread_.join();
  // A callback that was running may have armed more timers before it returned.
  const std::lock_guard lock(shared_->mutex);
  dropped.merge(shared_->armed);
}

Timer TimerQueue::arm(std::chrono::nanoseconds delay, std::function<void()> callback) {
  Timer::Key key;
  {
    const std::lock_guard lock(shared_->mutex);
    key = shared_->add(Clock::now() + delay, std::move(callback));
  }
  shared_->wake.notify_all();
  return Timer(shared_, key);
}

std::size_t TimerQueue::pending() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->armed.size();
}

void TimerQueue::run() {
  Timer::Shared& shared = *shared_;
  std::unique_lock lock(shared.mutex);
  while (!shared.closing) {
    if (shared.armed.empty()) {
      shared.wake.wait(lock);
      continue;
    }
    const auto first = shared.armed.begin();
    // A copy: the timer may be stopped, and its entry freed, while this thread waits.
    const Clock::time_point deadline = first->first.deadline;
    if (Clock::now() < deadline) {
      // Woken early by a new timer or the destructor: look again.
      shared.wake.wait_until(lock, deadline);
      continue;
    }
    // The entry leaves the map before the callback starts, so from here stop() returns false and
    // pending() no longer counts it.
    std::function<void()> callback = std::move(first->second);
    shared.armed.erase(first);
    lock.unlock();
    callback();
    callback = nullptr;
    lock.lock();
  }
}

ManualTimerQueue::ManualTimerQueue() : shared_(std::make_shared<Timer::Shared>()) {}

ManualTimerQueue::~ManualTimerQueue() {
  std::map<Timer::Key, std::function<void()>> dropped;  // destroyed after the lock is released
  const std::lock_guard lock(shared_->mutex);
  dropped.swap(shared_->armed);
}

Timer ManualTimerQueue::arm(std::chrono::nanoseconds delay, std::function<void()> callback) {
  Timer::Key key;
  {
    const std::lock_guard lock(shared_->mutex);
    key = shared_->add(now_ + delay, std::move(callback));
  }
  shared_->wake.notify_all();
  return Timer(shared_, key);
}

std::size_t ManualTimerQueue::pending() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->armed.size();
}

Clock::time_point ManualTimerQueue::now() const {
  const std::lock_guard lock(shared_->mutex);
  return now_;
}

bool ManualTimerQueue::await_pending_at(Clock::time_point deadline, std::size_t count,
                                        std::chrono::milliseconds patience) {
  std::unique_lock lock(shared_->mutex);
  return shared_->wake.wait_for(lock, patience, [&] {
    std::size_t due = 0;
    // Ids start at 0, so this key sorts no later than any timer due at deadline.
    for (auto found = shared_->armed.lower_bound(Timer::Key{deadline, 0});
         found != shared_->armed.end() && found->first.deadline == deadline; ++found) {
      ++due;
    }
    return due >= count;
  });
}

std::uint64_t ManualTimerQueue::armed() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->next_id;
}

bool ManualTimerQueue::await_armed_beyond(std::uint64_t count, std::chrono::milliseconds patience) {
  std::unique_lock lock(shared_->mutex);
  return shared_->wake.wait_for(lock, patience, [&] { return shared_->next_id > count; });
}

void ManualTimerQueue::advance(std::chrono::nanoseconds by) {
  std::unique_lock lock(shared_->mutex);
  const Clock::time_point until = now_ + by;
  for (;;) {
    const auto first = shared_->armed.begin();
    if (first == shared_->armed.end() || first->first.deadline > until) {
      break;
    }
    // Arming from the callback counts from this deadline, not from until, so after advance(12s) a
    // 5 s chain has fired at 5 s and 10 s.
    now_ = first->first.deadline;
    std::function<void()> callback = std::move(first->second);
    shared_->armed.erase(first);
    lock.unlock();
    callback();
    callback = nullptr;
    lock.lock();
  }
  now_ = until;
}

}  // namespace circle::timer
