#pragma once
// The async run time: one io_context run by a fixed set of worker threads, tasks as coroutines
// (task.h), each spawned task on a strand of its own (so a task's steps never run at once, while
// tasks run in parallel), timers on an injectable clock, and a separate pool of threads for
// blocking work (file copies, hashing, HTTP transfers, programs).
//
//   Runtime rt({.clock = clock});
//   JoinHandle<Status> h = rt.spawn(fetch(...));         // start a task
//   auto [a, b] = co_await both(probe(), request());    // run A beside B, wait for both
//   auto r = co_await rt.with_timeout(request(), 1500ms); // a time limit
//   h.cancel();                                          // cancellation
//   auto digest = co_await rt.blocking([&] { return hash_file(p); });
//
// Sleeps and time limits use the Runtime's clock: with base::FakeClock they end when a test moves
// the clock past them (checked every millisecond of real time), so tests never wait.
//
// Lifetime: destroy the Runtime last, after every object a task may be waiting on (engines,
// semaphores, watches). Its destructor stops the workers, drops tasks that have not ended and
// waits for blocking functions that already run (each must end by its own limit or cancel flag).
// Not copyable; every member function is thread-safe.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/async/event_wait.h"
#include "base/async/task.h"
#include "base/sync/clock.h"

namespace base::async {

namespace detail {

// Where a spawned task leaves its outcome, and who waits for it. Shared by the task and its
// handles.
class JoinStateBase : public std::enable_shared_from_this<JoinStateBase> {
 public:
  virtual ~JoinStateBase() = default;
  bool done() const {
    std::lock_guard<std::mutex> g(mu_);
    return done_;
  }
  // Calls `fn` once the task has ended (at once when it has); returns an id for remove_waiter.
  std::uint64_t add_waiter(std::function<void()> fn);
  void remove_waiter(std::uint64_t id);
  // Blocks the calling (non-worker) thread until the task has ended or `d` of real time passed.
  bool wait_for(std::chrono::nanoseconds d);
  // Asks the task to stop: its current wait ends as cancelled.
  void cancel();

  boost::asio::cancellation_signal signal;  // emitted on `strand` only
  boost::asio::any_io_executor strand;

 protected:
  void mark_done();  // under no lock; wakes every waiter
  mutable std::mutex mu_;
  bool done_ = false;

 private:
  std::condition_variable cv_;
  std::map<std::uint64_t, std::function<void()>> waiters_;
  std::uint64_t next_id_ = 1;
};

template <class T>
class JoinState : public JoinStateBase {
 public:
  void finish(Joined<T> r) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (done_) return;
      result_.emplace(std::move(r));
    }
    mark_done();
  }
  // The outcome; only after done().
  Joined<T> take() {
    std::lock_guard<std::mutex> g(mu_);
    return std::move(*result_);
  }
  const Joined<T>& peek() const {
    std::lock_guard<std::mutex> g(mu_);
    return *result_;
  }

 private:
  std::optional<Joined<T>> result_;
};

// The failure of a task that ended by an exception.
Err failure_of(const std::exception_ptr& e);

template <class T>
Task<void> run_into(Task<T> task, std::shared_ptr<JoinState<T>> state) {
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      state->finish(ok_status());
    } else {
      state->finish(Joined<T>(co_await std::move(task)));
    }
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  state->finish(Joined<T>(failure_of(failure)));
}

// Waits until one of `states` has ended; the index of the first that has (or operation_aborted).
Task<std::tuple<boost::system::error_code, std::size_t>> first_done(
    std::vector<std::shared_ptr<JoinStateBase>> states);

boost::asio::io_context& io_of(const boost::asio::any_io_executor& ex);

}  // namespace detail

// A spawned task. Copies refer to the same task; dropping every handle does not stop it.
template <class T>
class JoinHandle {
 public:
  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> s) : state_(std::move(s)) {}

  // From a task: waits for the outcome. Cancelling the waiting task cancels this one too.
  Task<Joined<T>> join() const {
    auto state = state_;
    std::vector<std::shared_ptr<detail::JoinStateBase>> states{state};
    auto [ec, index] = co_await detail::first_done(std::move(states));
    if (ec) {
      state->cancel();
      co_return Joined<T>(cancelled_err());
    }
    co_return state->peek();
  }
  // From a plain thread: the outcome once the task has ended, nothing after `d` of real time.
  std::optional<Joined<T>> wait_for(std::chrono::nanoseconds d) const {
    if (!state_->wait_for(d)) return std::nullopt;
    return state_->peek();
  }
  bool done() const { return state_->done(); }
  void cancel() const { state_->cancel(); }
  const std::shared_ptr<detail::JoinState<T>>& state() const { return state_; }

 private:
  std::shared_ptr<detail::JoinState<T>> state_;
};

// Starts `task` on a strand of its own on the executor's io_context; it runs until it ends.
template <class T>
JoinHandle<T> spawn_on(const boost::asio::any_io_executor& ex, Task<T> task) {
  auto state = std::make_shared<detail::JoinState<T>>();
  state->strand = boost::asio::make_strand(detail::io_of(ex));
  boost::asio::co_spawn(state->strand, detail::run_into<T>(std::move(task), state),
                        boost::asio::bind_cancellation_slot(state->signal.slot(),
                                                            [state](std::exception_ptr) {}));
  return JoinHandle<T>(state);
}

// Runs A beside B (each a task of its own) and waits for both; cancelling the caller cancels both.
template <class A, class B>
Task<std::tuple<Joined<A>, Joined<B>>> both(Task<A> a, Task<B> b) {
  const auto ex = co_await boost::asio::this_coro::executor;
  auto ha = spawn_on(ex, std::move(a));
  auto hb = spawn_on(ex, std::move(b));
  auto ra = co_await ha.join();
  auto rb = co_await hb.join();
  co_return std::tuple<Joined<A>, Joined<B>>(std::move(ra), std::move(rb));
}

// Runs every task at once and waits for all; the outcomes in the tasks' order.
template <class T>
Task<std::vector<Joined<T>>> all(std::vector<Task<T>> tasks) {
  const auto ex = co_await boost::asio::this_coro::executor;
  std::vector<JoinHandle<T>> handles;
  handles.reserve(tasks.size());
  for (auto& t : tasks) handles.push_back(spawn_on(ex, std::move(t)));
  std::vector<Joined<T>> out;
  out.reserve(handles.size());
  for (auto& h : handles) out.push_back(co_await h.join());
  co_return out;
}

struct RuntimeOptions {
  std::size_t workers = 0;            // 0: the machine's cores, at least 2 and at most 8
  std::size_t blocking_threads = 24;  // enough for two segmented transfers and their hashing
  std::shared_ptr<Clock> clock;       // the real clock when none is given
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  const std::shared_ptr<Clock>& clock() const { return clock_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  template <class T>
  JoinHandle<T> spawn(Task<T> task) {
    return spawn_on(executor(), std::move(task));
  }

  // Runs `task` and blocks the calling thread (never a worker) until it ends.
  template <class T>
  Joined<T> block_on(Task<T> task) {
    auto h = spawn(std::move(task));
    for (;;) {
      if (auto r = h.wait_for(std::chrono::milliseconds(100))) return std::move(*r);
    }
  }

  // Sleeps `d` of the clock's time; cancelled when the task is.
  Task<Status> sleep(std::chrono::nanoseconds d);
  // Sleeps until the clock reads `t`.
  Task<Status> sleep_until(MonoTime t);

  // Runs `task` with a time limit on the clock. When the limit passes first the task is cancelled
  // and left to end on its own (nothing waits for it), and the failure is ErrCode::timeout.
  template <class T>
  Task<Joined<T>> with_timeout(Task<T> task, std::chrono::nanoseconds limit) {
    auto work = spawn(std::move(task));
    auto timer = spawn(sleep(limit));
    // (A braced list inside co_await trips GCC 12; the vector is built first.)
    std::vector<std::shared_ptr<detail::JoinStateBase>> states{work.state(), timer.state()};
    auto [ec, index] = co_await detail::first_done(std::move(states));
    if (ec) {
      work.cancel();
      timer.cancel();
      co_return Joined<T>(cancelled_err());
    }
    if (index == 0) {
      timer.cancel();
      co_return work.state()->peek();
    }
    work.cancel();
    co_return Joined<T>(err(ErrCode::timeout, "timed out"));
  }

  // Runs `fn` on the blocking pool and waits for its value. When the waiting task is cancelled it
  // resumes at once with a cancelled failure; `fn` runs on to its end (give it a cancel flag to
  // stop it early) and its value is dropped. An exception from `fn` becomes a failure.
  template <class F>
  Task<Joined<std::invoke_result_t<F&>>> blocking(F fn) {
    using R = std::invoke_result_t<F&>;
    auto state = std::make_shared<detail::JoinState<R>>();
    auto arm = [this, state, fn = std::move(fn)](std::shared_ptr<OneShot> shot) mutable {
      blocking_in_flight_.fetch_add(1);
      boost::asio::post(pool_, [this, state, shot, fn = std::move(fn)]() mutable {
        try {
          if constexpr (std::is_void_v<R>) {
            fn();
            state->finish(ok_status());
          } else {
            state->finish(Joined<R>(fn()));
          }
        } catch (...) {
          state->finish(Joined<R>(detail::failure_of(std::current_exception())));
        }
        blocking_in_flight_.fetch_sub(1);
        shot->complete();
      });
      return std::function<void()>();
    };
    const auto ec = co_await wait_event(std::move(arm));
    if (ec) co_return Joined<R>(cancelled_err());
    co_return state->take();
  }

  // The earliest deadline of a sleep waiting on a fake clock, so a test can move the clock to it.
  std::optional<MonoTime> next_timer() const;
  // Every deadline of a sleep waiting on a fake clock, earliest first: a test sees a task go back
  // to sleep (its next deadline appears) instead of sleeping itself to find out.
  std::vector<MonoTime> timers() const;
  // Blocking functions queued or running. A test moves a fake clock only while this is 0, so no
  // time limit measured inside a blocking call (an HTTP read time-out) passes under its feet.
  std::size_t blocking_in_flight() const { return blocking_in_flight_.load(); }

 private:
  struct FakeTimers;
  std::shared_ptr<Clock> clock_;
  bool real_clock_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keep_running_;
  std::vector<std::thread> workers_;
  boost::asio::thread_pool pool_;
  std::unique_ptr<FakeTimers> fake_timers_;  // declared after io_: dropped first
  std::atomic<std::size_t> blocking_in_flight_{0};
};

}  // namespace base::async
