#include "base/sync/thread_pool.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <list>

namespace base {

namespace {
// The pool whose worker the calling thread is, if any.
void*& current_pool() {
  thread_local void* pool = nullptr;
  return pool;
}
}  // namespace

struct ThreadPool::State {
  struct Worker {
    std::condition_variable cv;
    WorkItem task;  // handed over while the worker waits idle
    std::unique_ptr<JoinableThread> thread;
  };

  explicit State(Options o) : options(std::move(o)) {
    if (!options.clock) options.clock = real_clock();
    if (options.name.size() > 15) options.name.resize(15);
  }

  void report(std::string_view what) {
    if (options.on_error) {
      options.on_error(what);
    } else {
      std::fprintf(stderr, "%s: a task failed: %.*s\n", options.name.c_str(), static_cast<int>(what.size()),
                   what.data());
    }
  }

  void run_task(WorkItem& task) {
    try {
      task();
    } catch (const std::exception& e) {
      report(e.what());
    } catch (...) {
      report("unknown exception");
    }
    task = WorkItem();  // what the task owned goes now, not when the thread next waits
  }

  // The body of every worker thread; `first` is the task it was started for.
  void work(Worker* self, WorkItem first) {
    pthread_setname_np(pthread_self(), options.name.c_str());
    current_pool() = this;
    run_task(first);
    std::unique_lock<std::mutex> g(mu);
    for (;;) {
      --busy;
      if (busy == 0) changed.notify_all();
      if (stopping) break;
      idle.push_back(self);
      const MonoTime retire_at = options.clock->now() + options.idle_retire;
      while (!self->task && !stopping) {
        const MonoTime now = options.clock->now();
        if (now >= retire_at) break;
        options.clock->wait_for(self->cv, g, retire_at - now);
      }
      if (!self->task) {  // retired or stopping; still listed as idle
        idle.erase(std::find(idle.begin(), idle.end(), self));
        break;
      }
      WorkItem task = std::move(self->task);
      ++busy;
      g.unlock();
      run_task(task);
      g.lock();
    }
    ended.push_back(self);
    changed.notify_all();
  }

  // Takes the workers whose threads have ended; the caller joins them outside the lock.
  std::vector<Worker*> take_ended() {
    std::vector<Worker*> out;
    out.swap(ended);
    return out;
  }

  void join_and_free(std::vector<Worker*> done) {
    for (Worker* w : done) {
      if (w->thread) w->thread->join();
      std::lock_guard<std::mutex> g(mu);
      workers.remove_if([w](const std::unique_ptr<Worker>& p) { return p.get() == w; });
    }
  }

  Options options;
  std::mutex mu;
  std::condition_variable changed;  // busy reached 0, or a worker ended
  bool stopping = false;
  std::size_t busy = 0;
  std::vector<Worker*> idle;   // most recently idle last: it is handed the next task
  std::vector<Worker*> ended;  // returned from work(), not yet joined
  std::list<std::unique_ptr<Worker>> workers;
};

ThreadPool::ThreadPool(Options options) : state_(std::make_shared<State>(std::move(options))) {}

ThreadPool::~ThreadPool() {
  if (current_pool() == state_.get()) {
    // Let go of by one of its own tasks: that thread cannot wait for itself. The others end
    // once their tasks return; this one ends right after its own.
    std::lock_guard<std::mutex> g(state_->mu);
    state_->stopping = true;
    for (auto* w : state_->idle) w->cv.notify_one();
    return;
  }
  if (!shutdown(std::chrono::minutes(1))) {
    state_->report("threads still busy at shutdown; they end on their own and are not joined");
  }
}

bool ThreadPool::submit(WorkItem task) {
  if (!task) return false;
  State& s = *state_;
  s.join_and_free([&] {
    std::lock_guard<std::mutex> g(s.mu);
    return s.take_ended();
  }());

  std::unique_lock<std::mutex> g(s.mu);
  if (s.stopping) return false;
  if (!s.idle.empty()) {
    State::Worker* w = s.idle.back();
    s.idle.pop_back();
    w->task = std::move(task);
    ++s.busy;
    w->cv.notify_one();
    return true;
  }
  // All busy: a new thread. It is started under the lock so that it cannot end, and be joined,
  // before its handle is stored.
  auto worker = std::make_unique<State::Worker>();
  State::Worker* w = worker.get();
  auto shared = state_;
  auto first = std::make_shared<WorkItem>(std::move(task));
  w->thread = JoinableThread::start(s.options.stack_bytes, [shared, w, first] { shared->work(w, std::move(*first)); });
  if (!w->thread) return false;
  ++s.busy;
  s.workers.push_back(std::move(worker));
  return true;
}

bool ThreadPool::shutdown(std::chrono::milliseconds bound) {
  State& s = *state_;
  {
    std::unique_lock<std::mutex> g(s.mu);
    s.stopping = true;
    for (auto* w : s.idle) w->cv.notify_one();
    const MonoTime until = s.options.clock->now() + bound;
    for (;;) {
      g.unlock();
      s.join_and_free([&] {
        std::lock_guard<std::mutex> lg(s.mu);
        return s.take_ended();
      }());
      g.lock();
      if (s.workers.empty()) return true;
      if (!s.ended.empty()) continue;
      const MonoTime now = s.options.clock->now();
      if (now >= until) return false;
      s.options.clock->wait_for(s.changed, g, std::min<std::chrono::nanoseconds>(until - now, std::chrono::milliseconds(100)));
    }
  }
}

std::size_t ThreadPool::threads() const {
  State& s = *state_;
  s.join_and_free([&] {
    std::lock_guard<std::mutex> g(s.mu);
    return s.take_ended();
  }());
  std::lock_guard<std::mutex> g(s.mu);
  return s.workers.size();
}

std::size_t ThreadPool::idle() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->idle.size();
}

}  // namespace base
