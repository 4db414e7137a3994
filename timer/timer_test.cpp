#include "timer/timer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace circle::timer {
namespace {

using namespace std::chrono_literals;

constexpr auto kNever = std::chrono::hours(1);

TEST(TimerQueue, FiresOnceOnItsOwnThread) {
  TimerQueue queue;
  std::atomic<int> runs{0};
  std::promise<std::thread::id> fired;
  queue.arm(10ms, [&] {
    ++runs;
    fired.set_value(std::this_thread::get_id());
  });
  const std::thread::id where = fired.get_future().get();
  EXPECT_NE(where, std::this_thread::get_id());
  EXPECT_EQ(queue.pending(), 0U);
  EXPECT_EQ(runs.load(), 1);
}

TEST(TimerQueue, FiresInOrderOfDeadlineNotOfArming) {
  TimerQueue queue;
  std::mutex mutex;
  std::vector<int> order;
  std::promise<void> done;
  queue.arm(60ms, [&] {
    const std::lock_guard lock(mutex);
    order.push_back(2);
    done.set_value();
  });
  queue.arm(10ms, [&] {
    const std::lock_guard lock(mutex);
    order.push_back(1);
  });
  done.get_future().wait();
  const std::lock_guard lock(mutex);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(Timer, StopBeforeFiringKeepsItFromFiring) {
  TimerQueue queue;
  std::atomic<bool> fired{false};
  Timer timer = queue.arm(50ms, [&] { fired = true; });
  std::this_thread::sleep_for(10ms);  // the queue is now waiting for this very timer
  EXPECT_TRUE(timer.stop());
  EXPECT_FALSE(timer.stop()) << "a second stop has nothing left to stop";
  EXPECT_EQ(queue.pending(), 0U);

  // A later timer firing shows the queue went past the stopped one's deadline.
  std::promise<void> later;
  queue.arm(80ms, [&] { later.set_value(); });
  later.get_future().wait();
  EXPECT_FALSE(fired.load());
}

TEST(Timer, StopAfterFiringDoesNothing) {
  TimerQueue queue;
  std::promise<void> fired;
  Timer timer = queue.arm(1ms, [&] { fired.set_value(); });
  fired.get_future().wait();
  EXPECT_FALSE(timer.stop());
  EXPECT_FALSE(Timer().stop()) << "an empty handle refers to no timer";
}

TEST(Timer, StopDuringItsCallbackDoesNotWaitForIt) {
  TimerQueue queue;
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Timer timer = queue.arm(1ms, [&started, released] {
    started.set_value();
    released.wait();  // blocks until the test has come back from stop()
  });
  started.get_future().wait();
  EXPECT_FALSE(timer.stop());
  release.set_value();
}

TEST(TimerQueue, CallbackCanArmTheNextTimerOfAChain) {
  TimerQueue queue;
  std::atomic<int> links{0};
  std::promise<void> last;
  std::function<void()> link = [&] {
    if (++links < 3) {
      queue.arm(5ms, link);  // the handle is dropped: the timer stays armed
    } else {
      last.set_value();
    }
  };
  queue.arm(5ms, link);
  last.get_future().wait();
  EXPECT_EQ(links.load(), 3);
  EXPECT_EQ(queue.pending(), 0U);
}

TEST(TimerQueue, DestructionDropsPendingTimersWithoutWaiting) {
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> watch = captured;
  std::atomic<bool> fired{false};
  Timer handle;
  {
    TimerQueue queue;
    handle = queue.arm(kNever, [&fired, captured] { fired = true; });
    captured.reset();
    EXPECT_EQ(queue.pending(), 1U);
  }
  EXPECT_FALSE(fired.load());
  EXPECT_TRUE(watch.expired()) << "the dropped callback's captures are released";
  EXPECT_FALSE(handle.stop()) << "a handle that outlives its queue is harmless";
}

TEST(TimerQueue, DestructionLetsARunningCallbackFinishFirst) {
  std::atomic<bool> finished{false};
  std::promise<void> started;
  {
    TimerQueue queue;
    queue.arm(1ms, [&] {
      started.set_value();
      std::this_thread::sleep_for(50ms);
      queue.arm(kNever, [] {});  // arming during shutdown is dropped, not run
      finished = true;
    });
    started.get_future().wait();
  }
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace circle::timer
