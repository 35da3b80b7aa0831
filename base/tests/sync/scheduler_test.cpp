// Timers on one thread: due order on a fake clock, repeating ticks, and a stop that ends waits.
#include "base/sync/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "tests/support/eventually.h"

namespace {

using namespace std::chrono_literals;

// The tasks are queued as 3, 1, 2, so the final order in `ran` can only come from their due times.
// `record(n)` copies `n` but refers to `mu` and `ran`, which are declared after `timers`; the stop
// below ends its use of them before they go.
TEST(Scheduler, RunsTasksWhenTheClockReachesThemInDueOrder) {
  auto clock = std::make_shared<base::FakeClock>();
  base::Scheduler timers(clock);
  std::mutex mu;
  std::vector<int> ran;
  const auto record = [&](int n) {
    return [&, n] {
      std::lock_guard<std::mutex> g(mu);
      ran.push_back(n);
    };
  };
  ASSERT_TRUE(timers.after(3s, record(3)));
  ASSERT_TRUE(timers.after(1s, record(1)));
  ASSERT_TRUE(timers.after(2s, record(2)));
  EXPECT_EQ(timers.next_due(), clock->now() + 1s);
  // Two tasks fall due in this one step, so their order is tested even when the clock jumps past
  // both.
  clock->advance(2s);
  ASSERT_TRUE(testsupport::eventually([&] { return timers.pending() == 1u; }));
  clock->advance(1s);
  ASSERT_TRUE(testsupport::eventually([&] { return timers.pending() == 0u; }));
  timers.stop();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST(Scheduler, EveryRepeatsUntilTheTickSaysStop) {
  auto clock = std::make_shared<base::FakeClock>();
  base::Scheduler timers(clock);
  std::atomic<int> ticks{0};
  // The callback's result decides on a repeat: ticks 1 and 2 return true, tick 3 returns false.
  ASSERT_TRUE(timers.every(10s, [&] { return ++ticks < 3; }));
  while (auto due = timers.next_due()) {
    clock->advance(*due - clock->now());
    // The tick runs on another thread. Moving on before the next due time has changed would read
    // the old one again and advance the clock by nothing.
    ASSERT_TRUE(testsupport::eventually([&] {
      const auto next = timers.next_due();
      return (next && *next > *due) || ticks == 3;
    }));
    if (ticks == 3) break;
  }
  timers.stop();
  EXPECT_EQ(ticks, 3);
}

TEST(Scheduler, StopDropsWhatHasNotRunAndRefusesMore) {
  base::Scheduler timers(base::real_clock());
  std::atomic<bool> ran{false};
  ASSERT_TRUE(timers.after(std::chrono::hours(1), [&] { ran = true; }));
  timers.stop();  // does not wait out the hour
  EXPECT_EQ(timers.pending(), 0u);
  EXPECT_FALSE(timers.after(0s, [&] { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(Scheduler, ATaskMayStopItsOwnScheduler) {
  auto timers = std::make_shared<base::Scheduler>(base::real_clock());
  std::atomic<bool> done{false};
  // The task takes a raw pointer, so `timers` stays the sole owner and the reset below destroys
  // the scheduler on the test's thread.
  ASSERT_TRUE(timers->after(0s, [&, raw = timers.get()] {
    raw->stop();
    done = true;
  }));
  ASSERT_TRUE(testsupport::eventually([&] { return done.load(); }));
  EXPECT_FALSE(timers->after(0s, [] {}));
  timers.reset();  // joins the thread that stopped itself
}

}  // namespace
