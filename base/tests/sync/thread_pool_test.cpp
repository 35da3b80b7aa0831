/*
 * Runs a real thread pool through growth, reuse, retirement, shutdown and a throwing task. Tasks
 * signal through atomics captured by reference, and the tests poll those and the pool's own counts
 * with `eventually`, since submitting returns before a task has run. Each test therefore has to
 * see its tasks finish before the captured locals go out of scope. Only the retirement test
 * replaces the clock; the others run on the pool's default.
 */
#include "base/sync/thread_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "tests/support/eventually.h"
#include "tests/support/threads.h"

using namespace std::chrono_literals;
using testsupport::eventually;

namespace {

// Base settings for the tests here; a test changes the returned copy before it builds its pool.
base::ThreadPool::Options options(std::size_t stack = 256 * 1024) {
  base::ThreadPool::Options o;
  o.stack_bytes = stack;
  o.name = "test-pool";
  return o;
}

}  // namespace

TEST(ThreadPool, EveryTaskStartsAtOnceTheNumberOfThreadsGrowingWhileAllAreBusy) {
  base::ThreadPool pool(options());
  constexpr int kTasks = 24;
  std::atomic<int> started{0};
  std::atomic<bool> release{false};
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      ++started;
      // Each task waits for all the others: only threads of their own let them all get here.
      eventually([&] { return release.load(); });
    }));
  }
  EXPECT_TRUE(eventually([&] { return started == kTasks; })) << started;
  // No task can finish before `release`, so the 24 tasks occupy 24 different threads at this
  // point.
  EXPECT_EQ(pool.threads(), static_cast<std::size_t>(kTasks));
  release = true;
  EXPECT_TRUE(eventually([&] { return pool.idle() == kTasks; }));
}

TEST(ThreadPool, AnIdleThreadTakesTheNextTaskAndRetiresAfterItsIdleTime) {
  auto clock = std::make_shared<base::FakeClock>();
  auto o = options();
  o.clock = clock;
  o.idle_retire = 30s;
  base::ThreadPool pool(o);
  std::set<std::thread::id> ran_on;
  std::mutex mu;
  for (int i = 0; i < 10; ++i) {
    std::atomic<bool> done{false};
    ASSERT_TRUE(pool.submit([&] {
      std::lock_guard<std::mutex> g(mu);
      ran_on.insert(std::this_thread::get_id());
      done = true;
    }));
    // Waiting for `idle() == 1` as well as `done` matters: `done` is set while the task still
    // runs, and a submit in that gap could find no idle thread and start a second one.
    ASSERT_TRUE(eventually([&] { return done && pool.idle() == 1; }));
  }
  EXPECT_EQ(ran_on.size(), 1u) << "one thread, reused";
  clock->advance(29s);
  // Without this wait the next check could pass merely because the thread had not yet seen the new
  // time. The later 2s bring the idle time to 31s, past the limit of 30s.
  ASSERT_TRUE(testsupport::waits_again(*clock)) << "the idle thread looked at the time and waits on";
  EXPECT_EQ(pool.threads(), 1u) << "not idle long enough yet";
  clock->advance(2s);
  EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));
}

TEST(ThreadPool, ThreadsHaveTheChosenStackSize) {
  for (std::size_t stack : {std::size_t{256 * 1024}, std::size_t{2 * base::kMiB}}) {
    base::ThreadPool pool(options(stack));
    std::atomic<std::size_t> seen{0};
    ASSERT_TRUE(pool.submit([&] {
      pthread_attr_t attr;
      // Asks the running thread for its actual attributes rather than trusting the options. `seen`
      // starts at 0, which no real stack size is, so 0 means the task has not reported yet.
      pthread_getattr_np(pthread_self(), &attr);
      std::size_t size = 0;
      pthread_attr_getstacksize(&attr, &size);
      pthread_attr_destroy(&attr);
      seen = size;
    }));
    ASSERT_TRUE(eventually([&] { return seen.load() != 0; }));
    EXPECT_EQ(seen.load(), stack);
  }
}

TEST(ThreadPool, ShutdownWaitsForRunningTasksJoinsEveryThreadAndRefusesNewOnes) {
  // Counted before the pool exists, so the equal count at the end shows that its threads are gone
  // from the process and not just from the pool's own figures.
  const std::size_t before = testsupport::thread_count();
  auto pool = std::make_unique<base::ThreadPool>(options());
  std::atomic<bool> release{false};
  std::atomic<int> finished{0};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool->submit([&] {
      eventually([&] { return release.load(); });
      ++finished;
    }));
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool->submit([&] { ++finished; }));
  // Five tasks still wait for `release`, so 50ms run out. The pool stays closed to new tasks after
  // this failed attempt, and a second `shutdown` may finish the job: 5 blocked and 3 short tasks
  // make 8.
  EXPECT_FALSE(pool->shutdown(50ms)) << "tasks still run";
  EXPECT_FALSE(pool->submit([] {}));
  release = true;
  EXPECT_TRUE(pool->shutdown(10s));
  EXPECT_EQ(finished, 8);
  EXPECT_EQ(pool->threads(), 0u);
  EXPECT_EQ(testsupport::thread_count(), before);
}

TEST(ThreadPool, AnExceptionEscapingATaskIsReportedAndTheThreadGoesOn) {
  std::mutex mu;
  std::vector<std::string> reported;
  auto o = options();
  o.on_error = [&](std::string_view what) {
    std::lock_guard<std::mutex> g(mu);
    reported.emplace_back(what);
  };
  base::ThreadPool pool(o);
  ASSERT_TRUE(pool.submit([] { throw std::runtime_error("boom"); }));
  // An idle thread after the throw shows that the exception did not end it; the count of 1 further
  // down shows that the second task needed no other thread.
  ASSERT_TRUE(eventually([&] { return pool.idle() == 1; }));
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.submit([&] { ran = true; }));
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
  EXPECT_EQ(pool.threads(), 1u);
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(reported, std::vector<std::string>{"boom"});
}
