#pragma once
// Timers without a thread each: tasks run at times of a clock, in the order they fall due, on one
// thread of the scheduler's own (started with the first task). A task that runs long delays the
// ones after it, so tasks stay short (a bind, a post to the main thread, a bounded bus call).
// Every wait goes through the clock seam, so a test moves time instead of sleeping.
// stop() drops what has not run, lets a running task finish and joins the thread; the destructor
// stops too. A task must not hold the last reference to the scheduler's owner. Thread-safe.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/sync/clock.h"
#include "base/sync/thread_pool.h"

namespace base {

class Scheduler {
 public:
  explicit Scheduler(std::shared_ptr<Clock> clock, std::size_t stack_bytes = 256 * 1024);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Runs `task` once `delay` of the clock has passed. False after stop() or when the thread
  // could not be started (the task is dropped).
  bool after(std::chrono::nanoseconds delay, WorkItem task);
  // Runs `tick` every `period` (the first time after one period) for as long as it returns true.
  bool every(std::chrono::nanoseconds period, std::function<bool()> tick);

  // Called on the scheduler's own thread (from a task) it only refuses further tasks; the thread
  // ends after that task.
  void stop();

  std::size_t pending() const;  // tasks waiting for their time
  // When the first waiting task falls due; nothing when none waits. Tests move a fake clock there.
  std::optional<MonoTime> next_due() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace base
