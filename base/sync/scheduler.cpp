/*
 * Runs tasks at their due times on one thread that starts with the first task. after() files a
 * task in a time-ordered map under the mutex and wakes the loop in run(), which waits for the
 * earliest entry and runs it with the mutex released. every() builds on this with a closure that
 * files itself again after each tick. stop() sets a flag the loop checks between tasks, empties
 * the map and joins the thread.
 */
#include "base/sync/scheduler.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/sync/thread.h"

namespace base {

struct Scheduler::State {
  std::shared_ptr<Clock> clock;
  std::size_t stack_bytes = 0;
  mutable std::mutex mu;
  std::condition_variable wake;
  std::multimap<MonoTime, WorkItem> due;  // equal times keep their order of arrival
  bool stopped = false;
  std::unique_ptr<JoinableThread> thread;
  // Written by run() under `mu`; until then it equals no running thread's id.
  std::thread::id thread_id;

  void run() {
    std::unique_lock<std::mutex> lock(mu);
    thread_id = std::this_thread::get_id();
    while (!stopped) {
      if (due.empty()) {
        wake.wait(lock, [&] { return stopped || !due.empty(); });
        continue;
      }
      const auto now = clock->now();
      auto first = due.begin();
      if (first->first > now) {
        // A wake may mean an earlier task, a stop or nothing at all, so the loop looks at
        // everything afresh.
        clock->wait_for(wake, lock, first->first - now);
        continue;
      }
      WorkItem task = std::move(first->second);
      due.erase(first);
      // Released so that the task can itself call after() or stop(), which take the same mutex.
      lock.unlock();
      task();
      lock.lock();
    }
  }
};

Scheduler::Scheduler(std::shared_ptr<Clock> clock, std::size_t stack_bytes) : state_(std::make_shared<State>()) {
  state_->clock = clock ? std::move(clock) : real_clock();
  state_->stack_bytes = stack_bytes;
}

Scheduler::~Scheduler() { stop(); }

bool Scheduler::after(std::chrono::nanoseconds delay, WorkItem task) {
  std::lock_guard<std::mutex> g(state_->mu);
  if (state_->stopped) return false;
  if (!state_->thread) {
    // The thread shares the state, so a stop from inside a task never frees what it runs on.
    state_->thread = JoinableThread::start(state_->stack_bytes, [s = state_] { s->run(); });
    if (!state_->thread) return false;
  }
  // Compares against the room left so the sum cannot overflow: with 10 ns left before the maximum,
  // a delay of 10 ns or more becomes the maximum.
  const auto at = delay >= MonoTime::max() - state_->clock->now() ? MonoTime::max() : state_->clock->now() + delay;
  state_->due.emplace(at, std::move(task));
  state_->wake.notify_all();
  return true;
}

bool Scheduler::every(std::chrono::nanoseconds period, std::function<bool()> tick) {
  // Each run schedules the next one; the weak reference lets a stopped scheduler go.
  std::weak_ptr<State> weak = state_;
  // The closure refers to itself only weakly; the queued item holds the strong reference, so
  // dropping that item frees the closure.
  auto again = std::make_shared<std::function<void()>>();
  *again = [weak, period, tick = std::move(tick), again_weak = std::weak_ptr<std::function<void()>>(again)] {
    if (!tick()) return;
    auto s = weak.lock();
    auto next = again_weak.lock();
    if (!s || !next) return;
    std::lock_guard<std::mutex> g(s->mu);
    if (s->stopped) return;
    // Counted from the end of the tick: a 10 s period with a 2 s tick starts every 12 s. No notify
    // is needed, since this runs on the loop's own thread, which rereads `due` next.
    s->due.emplace(s->clock->now() + period, WorkItem([next] { (*next)(); }));
  };
  return after(period, WorkItem([again] { (*again)(); }));
}

void Scheduler::stop() {
  std::unique_ptr<JoinableThread> thread;
  std::multimap<MonoTime, WorkItem> dropped;
  {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->stopped = true;
    dropped.swap(state_->due);
    state_->wake.notify_all();
    // A thread cannot join itself, so the handle stays in the state.
    if (state_->thread && state_->thread_id == std::this_thread::get_id()) return;
    thread = std::move(state_->thread);
  }
  // Dropped tasks are destroyed outside the lock: they may own things whose end takes it.
  dropped.clear();
  // Joined without the mutex, which run() needs to see `stopped` and leave.
  if (thread) thread->join();
}

std::optional<MonoTime> Scheduler::next_due() const {
  std::lock_guard<std::mutex> g(state_->mu);
  if (state_->due.empty()) return std::nullopt;
  return state_->due.begin()->first;
}

std::size_t Scheduler::pending() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->due.size();
}

}  // namespace base
