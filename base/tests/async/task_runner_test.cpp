#include "base/async/task_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/async/semaphore.h"
#include "base/async/watch.h"
#include "tests/support/eventually.h"

namespace {

using base::ErrCode;
using base::Status;
using base::async::TaskRunner;
using base::async::TaskRunnerOptions;
using base::async::Task;
using namespace std::chrono_literals;

// Polls `pred` for up to 10 s of real time (only a hang makes it wait that long).
using testsupport::eventually;

struct FakeTime {
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  TaskRunner rt{{.workers = 4, .blocking_threads = 4, .clock = clock}};

};

Task<int> answer() { co_return 42; }
Task<base::Result<int>> refuse() { co_return base::err(ErrCode::invalid, "no"); }
Task<int> throws() {
  throw std::runtime_error("boom");
  co_return 0;
}

TEST(AsyncRuntime, JoinedOutcomesCarryValuesFailuresAndEscapedExceptions) {
  TaskRunner rt;
  auto value = rt.block_on(answer());
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, 42);

  auto refused = rt.block_on(refuse());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.code(), ErrCode::invalid);

  auto thrown = rt.block_on(throws());
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error(), "task failed: boom");
}

TEST(AsyncRuntime, BothRunsTheTwoTasksAtTheSameTime) {
  TaskRunner rt;
  base::async::Watch<int> handoff(0);
  // A waits for what B publishes: joined one after the other this would never end.
  auto a = [&]() -> Task<int> {
    auto v = co_await handoff.wait_until([](int x) { return x != 0; });
    co_return v.ok() ? *v : -1;
  };
  auto b = [&]() -> Task<int> {
    handoff.set(7);
    co_return 1;
  };
  auto both = [&]() -> Task<int> {
    auto [ra, rb] = co_await base::async::both(a(), b());
    co_return *ra * 10 + *rb;
  };
  auto r = rt.block_on(both());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 71);
}

TEST(AsyncRuntime, AllKeepsTheOrderOfTheTasks) {
  TaskRunner rt;
  auto item = [](int i) -> Task<int> { co_return i * i; };
  auto run = [&]() -> Task<std::vector<int>> {
    std::vector<Task<int>> tasks;
    for (int i = 0; i < 6; ++i) tasks.push_back(item(i));
    std::vector<int> out;
    for (auto& r : co_await base::async::all(std::move(tasks))) out.push_back(*r);
    co_return out;
  };
  auto r = rt.block_on(run());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::vector<int>{0, 1, 4, 9, 16, 25}));
}

TEST(AsyncRuntime, SleepsEndOnlyWhenTheFakeClockPassesTheirDeadline) {
  FakeTime t;
  const auto start = t.clock->now();
  auto h = t.rt.spawn(t.rt.sleep(5s));
  ASSERT_TRUE(eventually([&] { return t.rt.next_timer().has_value(); }));
  EXPECT_EQ(*t.rt.next_timer(), start + 5s);
  t.clock->advance(4999ms);
  EXPECT_FALSE(h.wait_for(50ms).has_value());
  t.clock->advance(1ms);
  auto r = h.wait_for(10s);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->ok());
}

TEST(AsyncRuntime, TimeLimitEndsASlowTaskAndLetsAQuickOneThrough) {
  FakeTime t;
  auto slow = [&]() -> Task<int> {
    co_await t.rt.sleep(10s);
    co_return 1;
  };
  const auto start = t.clock->now();
  auto limited = t.rt.spawn(t.rt.with_timeout(slow(), 1500ms));
  // Both sleeps wait (the limit's is the earlier one); the clock moves to the limit only.
  ASSERT_TRUE(eventually([&] { return t.rt.next_timer() == start + 1500ms; }));
  t.clock->advance(1500ms);
  auto r = limited.wait_for(10s);
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->code(), ErrCode::timeout);

  auto quick = t.rt.spawn(t.rt.with_timeout(answer(), 1500ms));
  auto q = quick.wait_for(10s);
  ASSERT_TRUE(q.has_value());
  ASSERT_TRUE(q->ok());
  EXPECT_EQ(**q, 42);
  // The limit's own timer is gone with it: nothing is left waiting on the clock.
  EXPECT_TRUE(eventually([&] { return !t.rt.next_timer().has_value(); }));
}

TEST(AsyncRuntime, CancellingATaskEndsItsWaitAtOnce) {
  FakeTime t;
  std::atomic<bool> went_on{false};
  auto waiter = [&]() -> Task<Status> {
    auto s = co_await t.rt.sleep(1h);
    if (s) went_on = true;
    co_return s;
  };
  auto h = t.rt.spawn(waiter());
  ASSERT_TRUE(eventually([&] { return t.rt.next_timer().has_value(); }));
  h.cancel();
  auto r = h.wait_for(10s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->code(), ErrCode::cancelled);
  EXPECT_FALSE(went_on);
  EXPECT_FALSE(t.rt.next_timer().has_value());
}

Task<Status> sleep_holding(TaskRunner& rt, std::shared_ptr<int> held) {
  (void)held;
  co_return co_await rt.sleep(1h);
}

TEST(AsyncRuntime, ATaskStillSleepingWhenTheRuntimeEndsIsFreed) {
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> seen = held;
  {
    FakeTime t;
    auto h = t.rt.spawn(sleep_holding(t.rt, std::move(held)));
    ASSERT_TRUE(eventually([&] { return t.rt.next_timer().has_value(); }));
  }
  // Nothing the task held outlives the runtime.
  EXPECT_TRUE(seen.expired());
}

// Waits that nothing completes before the runtime ends. Each task holds `held` (so its frame is
// gone once that has expired), counts itself in `parked` just before it suspends (the worker
// running it stops only after the suspension) and sets `went_on` if it is ever resumed.
struct Parked {
  std::atomic<int> parked{0};
  std::atomic<bool> went_on{false};
};

Task<Status> wait_for_change(base::async::Watch<int>& watch, std::shared_ptr<int> held, Parked& p) {
  (void)held;
  const auto seen = watch.version();
  ++p.parked;
  auto s = co_await watch.changed(seen);
  p.went_on = true;
  co_return s;
}

Task<Status> wait_for_permit(base::async::Semaphore& sem, std::shared_ptr<int> held, Parked& p) {
  (void)held;
  ++p.parked;
  auto permit = co_await sem.acquire();
  p.went_on = true;
  co_return permit ? base::ok_status() : Status(permit.failure());
}

Task<Status> wait_for_task(base::async::JoinHandle<Status> other, std::shared_ptr<int> held, Parked& p) {
  (void)held;
  ++p.parked;
  auto r = co_await other.join();
  p.went_on = true;
  co_return r;
}

TEST(AsyncRuntime, TasksStillWaitingOnAWatchASemaphoreOrAJoinWhenTheRuntimeEndsAreFreed) {
  // The documented order (what tasks wait on goes first, the runtime last) and the other one.
  for (const bool runtime_first : {false, true}) {
    SCOPED_TRACE(runtime_first ? "runtime ends first" : "watch and semaphore end first");
    Parked p;
    std::vector<std::weak_ptr<int>> seen;
    auto hold = [&] {
      auto h = std::make_shared<int>(0);
      seen.push_back(h);
      return h;
    };
    std::optional<base::async::Semaphore::Permit> taken;
    {
      std::optional<TaskRunner> rt;
      std::optional<base::async::Watch<int>> watch;
      std::optional<base::async::Semaphore> sem;
      rt.emplace(TaskRunnerOptions{.workers = 4, .blocking_threads = 2, .clock = nullptr});
      watch.emplace(0);
      sem.emplace(1);
      taken = sem->try_acquire();
      ASSERT_TRUE(taken.has_value());

      // No handle is kept: a JoinHandle must not outlive the runtime.
      (void)rt->spawn(wait_for_task(rt->spawn(wait_for_change(*watch, hold(), p)), hold(), p));
      (void)rt->spawn(wait_for_permit(*sem, hold(), p));
      ASSERT_TRUE(eventually([&] { return p.parked == 3 && sem->waiting() == 1; }));

      if (runtime_first) rt.reset();
      watch.reset();
      sem.reset();
      rt.reset();
    }
    // None was resumed, and nothing a task held outlives the runtime.
    EXPECT_FALSE(p.went_on);
    for (const auto& w : seen) EXPECT_TRUE(w.expired());
    // Giving the permit back after the runtime resumes none of them and touches nothing freed.
    taken.reset();
    EXPECT_FALSE(p.went_on);
  }
}

TEST(AsyncRuntime, BlockingWorkRunsOffTheWorkersAndACancelledWaiterDoesNotWaitForIt) {
  TaskRunner rt({.workers = 2, .blocking_threads = 2, .clock = nullptr});
  auto value = rt.block_on([&]() -> Task<int> {
    auto r = co_await rt.blocking([] { return std::this_thread::get_id(); });
    co_return *r != std::this_thread::get_id() ? 1 : 0;
  }());
  EXPECT_EQ(*value, 1);

  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  auto h = rt.spawn(rt.blocking([&] {
    while (!release) std::this_thread::sleep_for(1ms);
    finished = true;
    return 5;
  }));
  h.cancel();
  auto r = h.wait_for(10s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->code(), ErrCode::cancelled);
  EXPECT_FALSE(finished);
  release = true;
  EXPECT_TRUE(eventually([&] { return finished.load(); }));
}

TEST(AsyncSemaphore, PermitsGoToWaitersInTheOrderTheyAskedAndNeverMoreThanTheCount) {
  // Each holder keeps its permit until the test opens the gate; with one permit the holders
  // follow one another, so the order they ran in is the order they were served in.
  for (const std::size_t permits : {std::size_t{1}, std::size_t{2}}) {
    TaskRunner rt;
    base::async::Semaphore sem(permits);
    std::mutex mu;
    std::vector<int> order;
    std::atomic<int> holders{0};
    std::atomic<int> most{0};
    base::async::Watch<int> gate(0);

    auto worker = [&](int i) -> Task<Status> {
      auto permit = co_await sem.acquire();
      if (!permit) co_return permit.failure();
      {
        std::lock_guard<std::mutex> g(mu);
        order.push_back(i);
      }
      const int now = ++holders;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      co_await gate.wait_until([](int v) { return v != 0; });
      --holders;
      co_return base::ok_status();
    };
    std::vector<base::async::JoinHandle<Status>> hs;
    for (int i = 0; i < 6; ++i) {
      hs.push_back(rt.spawn(worker(i)));
      // Each asks before the next one starts.
      ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(mu);
        return sem.waiting() + order.size() == static_cast<std::size_t>(i + 1);
      }));
    }
    gate.set(1);
    for (auto& h : hs) ASSERT_TRUE(h.wait_for(10s).has_value());
    if (permits == 1) {
      EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    }
    EXPECT_EQ(most.load(), static_cast<int>(permits));
    EXPECT_EQ(sem.available(), permits);
  }
}

TEST(AsyncSemaphore, CloseFailsWaitersAndACancelledWaiterTakesNoPermit) {
  TaskRunner rt;
  base::async::Semaphore sem(1);
  auto held = sem.try_acquire();
  ASSERT_TRUE(held.has_value());

  auto acquire = [&]() -> Task<Status> {
    auto p = co_await sem.acquire();
    if (!p) co_return p.failure();
    co_return base::ok_status();
  };
  auto cancelled = rt.spawn(acquire());
  ASSERT_TRUE(eventually([&] { return sem.waiting() == 1; }));
  cancelled.cancel();
  auto c = cancelled.wait_for(10s);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->code(), ErrCode::cancelled);
  EXPECT_EQ(sem.waiting(), 0u);
  held.reset();
  EXPECT_EQ(sem.available(), 1u);  // the permit came back, not to the cancelled waiter

  held = sem.try_acquire();
  auto closed = rt.spawn(acquire());
  ASSERT_TRUE(eventually([&] { return sem.waiting() == 1; }));
  sem.close();
  auto r = closed.wait_for(10s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->code(), ErrCode::closed);
  EXPECT_EQ(r->error(), "semaphore closed");
  EXPECT_EQ(rt.block_on(acquire()).error(), "semaphore closed");
}

TEST(AsyncWatch, WaitersWakeOnEverySetAndALatchStaysOpen) {
  TaskRunner rt;
  base::async::Watch<bool> latch(false);
  auto opened = rt.spawn(latch.wait_until([](bool v) { return v; }));
  EXPECT_FALSE(opened.wait_for(20ms).has_value());
  latch.set(true);
  auto r = opened.wait_for(10s);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(**r);
  // Once open, a later wait passes at once.
  EXPECT_TRUE(*rt.block_on(latch.wait_until([](bool v) { return v; })));

  // changed() wakes on a set of the same value too (a version, not a comparison).
  const auto v = latch.version();
  auto changed = rt.spawn(latch.changed(v));
  EXPECT_FALSE(changed.wait_for(20ms).has_value());
  latch.set(true);
  auto c = changed.wait_for(10s);
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->ok());
}

}  // namespace
