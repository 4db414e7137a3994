/*
 * Exercises both schedulers: firing order, stopping, chains and destruction on the hand-moved
 * clock, then the behaviour of the queue that has its own thread. The manual tests step time with
 * advance(), so callbacks run on the test's thread and can record into plain variables. The
 * threaded tests wait on promises that callbacks fulfil, so they follow events and not guessed
 * delays. Two destruction tests keep a weak_ptr to a captured object to see that a dropped
 * callback is freed.
 */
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

// Far longer than the threaded tests run, so a timer armed with it stays pending there; on the
// manual clock advance(kNever) passes it at once.
constexpr auto kNever = std::chrono::hours(1);

// --- What every Scheduler promises, on the manual clock --------------------------------------

TEST(ManualTimerQueue, FiresAtItsDeadlineAndNotBefore) {
  ManualTimerQueue queue;
  std::vector<Clock::time_point> fired;
  const Clock::time_point start = queue.now();
  queue.arm(5s, [&] { fired.push_back(queue.now()); });
  // Ends one nanosecond short of the deadline. advance() leaves only timers due later than its end
  // time, so the next step, which ends exactly on the deadline, fires it.
  queue.advance(5s - 1ns);
  EXPECT_TRUE(fired.empty());
  EXPECT_EQ(queue.pending(), 1U);
  queue.advance(1ns);
  EXPECT_EQ(fired, std::vector<Clock::time_point>{start + 5s});
  EXPECT_EQ(queue.pending(), 0U);
  queue.advance(kNever);
  EXPECT_EQ(fired.size(), 1U) << "a one-shot timer fires once";
  EXPECT_EQ(queue.now(), start + 5s + kNever);
}

TEST(ManualTimerQueue, FiresInOrderOfDeadlineThenOfArming) {
  ManualTimerQueue queue;
  std::vector<int> order;
  // Both 60 ms timers share a deadline, so their ids, 0 and 2, put 3 before 4, while the 10 ms and
  // 20 ms timers go first though armed after this one.
  queue.arm(60ms, [&] { order.push_back(3); });
  queue.arm(10ms, [&] { order.push_back(1); });
  queue.arm(60ms, [&] { order.push_back(4); });
  queue.arm(20ms, [&] { order.push_back(2); });
  queue.advance(1s);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(ManualTimerQueue, ChainArmedByCallbacksFiresWithinOneAdvance) {
  ManualTimerQueue queue;
  std::vector<Clock::time_point> links;
  const Clock::time_point start = queue.now();
  std::function<void()> link = [&] {
    links.push_back(queue.now());
    queue.arm(5s, link);  // the handle is dropped: the timer stays armed
  };
  queue.arm(5s, link);
  queue.advance(12s);
  EXPECT_EQ(links, (std::vector<Clock::time_point>{start + 5s, start + 10s}));
  EXPECT_EQ(queue.pending(), 1U) << "the third link waits for 15 s";
}

TEST(ManualTimerQueue, StopKeepsATimerFromFiringOnce) {
  ManualTimerQueue queue;
  bool fired = false;
  Timer timer = queue.arm(5s, [&] { fired = true; });
  EXPECT_TRUE(timer.stop());
  EXPECT_FALSE(timer.stop()) << "a second stop has nothing left to stop";
  queue.advance(kNever);
  EXPECT_FALSE(fired);
  EXPECT_EQ(queue.pending(), 0U);

  Timer later = queue.arm(1s, [] {});
  queue.advance(1s);
  EXPECT_FALSE(later.stop()) << "stopping a timer that fired does nothing";
  EXPECT_FALSE(Timer().stop()) << "an empty handle refers to no timer";
}

TEST(ManualTimerQueue, AwaitPendingAtSeesATimerArmedByAnotherThread) {
  ManualTimerQueue queue;
  queue.arm(4s, [] {});
  // The timer at 4 s does not count, since the deadline must match exactly, so the 1 ms patience
  // runs out.
  EXPECT_FALSE(queue.await_pending_at(queue.now() + 5s, 1, 1ms));
  std::promise<void> fired;
  std::thread arming([&] { queue.arm(5s, [&] { fired.set_value(); }); });
  // The clock stands still, so now() + 5s is exactly the deadline that the other thread's arm()
  // computes.
  ASSERT_TRUE(queue.await_pending_at(queue.now() + 5s));
  queue.advance(5s);
  EXPECT_EQ(fired.get_future().wait_for(0s), std::future_status::ready);
  arming.join();
}

TEST(ManualTimerQueue, DestructionDropsPendingTimers) {
  auto captured = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = captured;
  Timer handle;
  {
    ManualTimerQueue queue;
    handle = queue.arm(1s, [captured] {});
    // Leaves the callback's copy as the sole owner, so watch expires just when the queue frees the
    // callback.
    captured.reset();
  }
  EXPECT_TRUE(watch.expired()) << "the dropped callback's captures are released";
  EXPECT_FALSE(handle.stop()) << "a handle that outlives its queue is harmless";
}

// --- The queue's own thread ------------------------------------------------------------------

TEST(TimerQueue, FiresOnceOnItsOwnThread) {
  TimerQueue queue;
  std::atomic<int> runs{0};
  std::promise<std::thread::id> fired;
  queue.arm(1ms, [&] {
    ++runs;
    fired.set_value(std::this_thread::get_id());
  });
  const std::thread::id where = fired.get_future().get();
  EXPECT_NE(where, std::this_thread::get_id());
  EXPECT_EQ(queue.pending(), 0U);
  EXPECT_EQ(runs.load(), 1);
}

TEST(TimerQueue, StoppedTimerIsPassedOverAndLaterOnesStillFire) {
  TimerQueue queue;
  std::atomic<bool> fired{false};
  Timer timer = queue.arm(kNever, [&] { fired = true; });
  EXPECT_TRUE(timer.stop());
  std::promise<void> later;
  // The queue's thread may still be asleep until the stopped timer's deadline an hour away, as
  // stop() does not signal wake. arm() does, and the thread then finds this timer first.
  queue.arm(1ms, [&] { later.set_value(); });
  later.get_future().wait();
  EXPECT_FALSE(fired.load());
  EXPECT_EQ(queue.pending(), 0U);
}

TEST(TimerQueue, StopDuringItsCallbackDoesNotWaitForIt) {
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
  // Must come before queue goes out of scope, whose destructor joins the thread blocked in
  // released.wait().
  release.set_value();
}

TEST(TimerQueue, CallbackCanArmTheNextTimerOfAChain) {
  TimerQueue queue;
  std::atomic<int> links{0};
  std::promise<void> last;
  std::function<void()> link = [&] {
    if (++links < 3) {
      queue.arm(1ms, link);
    } else {
      last.set_value();
    }
  };
  queue.arm(1ms, link);
  last.get_future().wait();
  EXPECT_EQ(links.load(), 3);
  EXPECT_EQ(queue.pending(), 0U);
}

TEST(TimerQueue, DestructionDropsPendingTimersWithoutWaiting) {
  auto captured = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = captured;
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
    // The destructor's first step drops what is pending: once this one is gone, it is
    // waiting for the callback.
    queue.arm(kNever, [] {});
    queue.arm(1ms, [&] {
      started.set_value();
      const auto give_up = std::chrono::steady_clock::now() + 10s;  // a hang guard
      // The running callback's own entry is already out of the map, so pending() stays at 1 for
      // the hour timer until the destructor empties the map. The timer armed after this loop then
      // lands in the emptied map with closing already set, and the destructor drops it after the
      // join.
      while (queue.pending() != 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(1ms);
      }
      queue.arm(kNever, [] {});  // arming during shutdown is dropped, not run
      finished = true;
    });
    started.get_future().wait();
  }
  EXPECT_TRUE(finished.load()) << "whenever the destructor came, it waited for the callback";
}

}  // namespace
}  // namespace circle::timer
