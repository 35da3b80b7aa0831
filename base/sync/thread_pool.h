#pragma once
// A pool of reusable threads for work that blocks: each task gets a thread of its own at once
// (an idle one, or a new one while all are busy, so tasks never wait behind each other), and a
// thread that stays idle for `idle_retire` of the pool's clock ends. Threads have the chosen
// stack size. shutdown() refuses new tasks, waits (bounded) for the running ones, whose owners
// must be able to end them, and joins every thread; nothing is detached.
// Thread-safe. An exception escaping a task is caught at the thread's edge and reported.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/sync/clock.h"
#include "base/sync/thread.h"

namespace base {

// A move-only callable taking nothing and returning nothing (it may own a request, a socket...).
class WorkItem {
 public:
  WorkItem() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, WorkItem>>>
  WorkItem(F&& f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}
  WorkItem(WorkItem&&) noexcept = default;
  WorkItem& operator=(WorkItem&&) noexcept = default;
  explicit operator bool() const { return impl_ != nullptr; }
  void operator()() { impl_->run(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F&& f) : fn(std::move(f)) {}
    explicit Impl(const F& f) : fn(f) {}
    void run() override { fn(); }
    F fn;
  };
  std::unique_ptr<Base> impl_;
};

class ThreadPool {
 public:
  struct Options {
    std::size_t stack_bytes = 2 * kMiB;
    std::chrono::milliseconds idle_retire{30'000};
    std::string name = "qb-pool";  // thread name, up to 15 bytes are kept
    std::shared_ptr<Clock> clock;  // the real clock when none is given
    // Told about an exception that escaped a task (the thread goes on). Standard error when none.
    std::function<void(std::string_view)> on_error;
  };

  explicit ThreadPool(Options options);
  ~ThreadPool();  // shutdown() with a bound of a minute
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Runs `task` on an idle thread or on a new one. False after shutdown() or when no thread
  // could be started; the task is then dropped without running.
  bool submit(WorkItem task);

  // Refuses new tasks, wakes the idle threads so they end, waits up to `bound` for the running
  // tasks to return and joins every thread that ended. True when no thread is left.
  bool shutdown(std::chrono::milliseconds bound);

  std::size_t threads() const;  // started and not yet ended
  std::size_t idle() const;     // waiting for a task

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace base
