#include "base/async/runtime.h"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cstdio>

namespace base::async {
namespace detail {

std::uint64_t JoinStateBase::add_waiter(std::function<void()> fn) {
  std::unique_lock<std::mutex> g(mu_);
  if (done_) {
    g.unlock();
    fn();
    return 0;
  }
  const std::uint64_t id = next_id_++;
  waiters_.emplace(id, std::move(fn));
  return id;
}

void JoinStateBase::remove_waiter(std::uint64_t id) {
  std::lock_guard<std::mutex> g(mu_);
  waiters_.erase(id);
}

bool JoinStateBase::wait_for(std::chrono::nanoseconds d) {
  std::unique_lock<std::mutex> g(mu_);
  return cv_.wait_for(g, d, [&] { return done_; });
}

void JoinStateBase::mark_done() {
  std::map<std::uint64_t, std::function<void()>> waiters;
  {
    std::lock_guard<std::mutex> g(mu_);
    done_ = true;
    waiters.swap(waiters_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : waiters) fn();
}

void JoinStateBase::cancel() {
  // Emitted on the task's strand, where the task itself runs and ends, so a task that has already
  // ended is never touched.
  boost::asio::dispatch(strand, [this, keep = shared_from_this()] {
    if (!done()) signal.emit(boost::asio::cancellation_type::terminal);
  });
}

Err failure_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    if (se.code() == boost::asio::error::operation_aborted) return err(ErrCode::cancelled, "task cancelled");
    return err(std::string("task failed: ") + se.what());
  } catch (const std::exception& ex) {
    return err(std::string("task failed: ") + ex.what());
  } catch (...) {
    return err("task failed: unknown exception");
  }
}

Task<std::tuple<boost::system::error_code, std::size_t>> first_done(
    std::vector<std::shared_ptr<JoinStateBase>> states) {
  for (;;) {
    for (std::size_t i = 0; i < states.size(); ++i) {
      if (states[i]->done()) co_return std::tuple{boost::system::error_code{}, i};
    }
    std::vector<std::uint64_t> ids(states.size(), 0);
    auto arm = [&](std::shared_ptr<OneShot> shot) {
      for (std::size_t i = 0; i < states.size(); ++i) ids[i] = states[i]->add_waiter([shot] { shot->complete(); });
      return std::function<void()>([states, ids] {
        for (std::size_t i = 0; i < states.size(); ++i) states[i]->remove_waiter(ids[i]);
      });
    };
    const auto ec = co_await wait_event(std::move(arm));
    for (std::size_t i = 0; i < states.size(); ++i) states[i]->remove_waiter(ids[i]);
    if (ec) co_return std::tuple{ec, std::size_t{0}};
  }
}

boost::asio::io_context& io_of(const boost::asio::any_io_executor& ex) {
  return static_cast<boost::asio::io_context&>(boost::asio::query(ex, boost::asio::execution::context));
}

}  // namespace detail

// Sleeps on a fake clock: kept by deadline and completed by a driver thread that looks at the
// clock every millisecond of real time while any sleep waits.
struct Runtime::FakeTimers {
  explicit FakeTimers(std::shared_ptr<Clock> c) : clock(std::move(c)), driver([this] { run(); }) {}
  ~FakeTimers() {
    {
      std::lock_guard<std::mutex> g(mu);
      stop = true;
    }
    cv.notify_all();
    driver.join();
    // Sleeps still waiting end as cancelled: each waiting task holds its OneShot through its
    // cancellation slot and the OneShot holds the task, so a dropped OneShot would keep both.
    for (auto& [key, shot] : queue) shot->complete(boost::asio::error::operation_aborted);
    queue.clear();
  }

  std::uint64_t add(MonoTime deadline, std::shared_ptr<OneShot> shot) {
    std::lock_guard<std::mutex> g(mu);
    const std::uint64_t id = next_id++;
    queue.emplace(std::pair{deadline, id}, std::move(shot));
    cv.notify_all();
    return id;
  }
  void remove(MonoTime deadline, std::uint64_t id) {
    std::lock_guard<std::mutex> g(mu);
    queue.erase(std::pair{deadline, id});
  }
  std::optional<MonoTime> earliest() const {
    std::lock_guard<std::mutex> g(mu);
    if (queue.empty()) return std::nullopt;
    return queue.begin()->first.first;
  }
  std::vector<MonoTime> all() const {
    std::lock_guard<std::mutex> g(mu);
    std::vector<MonoTime> out;
    for (const auto& entry : queue) out.push_back(entry.first.first);
    return out;
  }

  void run() {
    std::unique_lock<std::mutex> g(mu);
    while (!stop) {
      if (queue.empty()) {
        cv.wait(g, [&] { return stop || !queue.empty(); });
        continue;
      }
      const MonoTime now = clock->now();
      while (!queue.empty() && queue.begin()->first.first <= now) {
        queue.begin()->second->complete();
        queue.erase(queue.begin());
      }
      cv.wait_for(g, std::chrono::milliseconds(1));
    }
  }

  std::shared_ptr<Clock> clock;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::uint64_t next_id = 1;
  std::map<std::pair<MonoTime, std::uint64_t>, std::shared_ptr<OneShot>> queue;
  std::thread driver;  // last: starts once the members above exist
};

namespace {

std::size_t worker_count(std::size_t asked) {
  if (asked > 0) return asked;
  const std::size_t cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores, 2, 8);
}

}  // namespace

Runtime::Runtime(RuntimeOptions options)
    : clock_(options.clock ? options.clock : real_clock()),
      real_clock_(clock_.get() == real_clock().get()),
      keep_running_(io_.get_executor()),
      pool_(std::max<std::size_t>(options.blocking_threads, 1)) {
  if (!real_clock_) fake_timers_ = std::make_unique<FakeTimers>(clock_);
  const std::size_t n = worker_count(options.workers);
  workers_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    workers_.emplace_back([this] {
      // Tasks catch their own exceptions; anything else that escapes a handler is reported and
      // the worker goes on, so no exception ends the process from here.
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "async runtime: a handler threw: %s\n", e.what());
        } catch (...) {
          std::fprintf(stderr, "async runtime: a handler threw\n");
        }
      }
    });
  }
}

Runtime::~Runtime() {
  keep_running_.reset();
  io_.stop();
  for (auto& w : workers_) w.join();
  pool_.stop();
  pool_.join();
  fake_timers_.reset();
  // Every other wait still suspended (on a watch, a semaphore, a join, blocking work that never
  // ran) ends as cancelled the same way, so its task is freed with the io_context, not kept.
  detail::end_parked_waits(io_);
}

Task<Status> Runtime::sleep(std::chrono::nanoseconds d) {
  // A limit too large for the clock means no end (saturated, never wrapped into the past).
  const MonoTime now = clock_->now();
  const bool fits = d.count() <= 0 || d <= MonoTime::max() - now;
  return sleep_until(fits ? now + std::max(d, std::chrono::nanoseconds::zero()) : MonoTime::max());
}

Task<Status> Runtime::sleep_until(MonoTime t) {
  if (real_clock_) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_at(t);
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return cancelled_err();
    co_return ok_status();
  }
  FakeTimers* timers = fake_timers_.get();
  auto arm = [timers, t](std::shared_ptr<OneShot> shot) {
    const std::uint64_t id = timers->add(t, std::move(shot));
    return std::function<void()>([timers, t, id] { timers->remove(t, id); });
  };
  const auto ec = co_await wait_event(std::move(arm));
  if (ec) co_return cancelled_err();
  co_return ok_status();
}

std::optional<MonoTime> Runtime::next_timer() const {
  if (!fake_timers_) return std::nullopt;
  return fake_timers_->earliest();
}

std::vector<MonoTime> Runtime::timers() const {
  if (!fake_timers_) return {};
  return fake_timers_->all();
}

}  // namespace base::async
