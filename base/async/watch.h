#pragma once
// A watched value: one value replaced in one step, with a version that grows on every set(), and
// tasks that wait for the next change. Serves as a latch (a bool set once and never cleared) and
// as a single-value result channel (an optional filled once). Thread-safe; the Watch must outlive
// the tasks that wait on it.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/async/event_wait.h"
#include "base/async/task.h"

namespace base::async {

template <class T>
class Watch {
 public:
  explicit Watch(T initial = T{}) : value_(std::move(initial)) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  T get() const {
    std::lock_guard<std::mutex> g(mu_);
    return value_;
  }
  // The value and the version it has (0 until the first set()).
  std::pair<T, std::uint64_t> get_versioned() const {
    std::lock_guard<std::mutex> g(mu_);
    return {value_, version_};
  }
  std::uint64_t version() const {
    std::lock_guard<std::mutex> g(mu_);
    return version_;
  }

  // Replaces the value and wakes every waiting task, also when the value is equal to the old one.
  void set(T value) {
    std::map<std::uint64_t, std::shared_ptr<OneShot>> waiters;
    {
      std::lock_guard<std::mutex> g(mu_);
      value_ = std::move(value);
      ++version_;
      waiters.swap(waiters_);
    }
    for (auto& [id, shot] : waiters) shot->complete();
  }

  // Waits until the version differs from `seen`. Cancelled when the task is.
  Task<Status> changed(std::uint64_t seen) {
    auto arm = [this, seen](std::shared_ptr<OneShot> shot) {
      std::unique_lock<std::mutex> g(mu_);
      if (version_ != seen) {
        g.unlock();
        shot->complete();
        return std::function<void()>();
      }
      const std::uint64_t id = next_id_++;
      waiters_.emplace(id, std::move(shot));
      return std::function<void()>([this, id] {
        std::lock_guard<std::mutex> g2(mu_);
        waiters_.erase(id);
      });
    };
    const auto ec = co_await wait_event(std::move(arm));
    if (ec) co_return cancelled_err();
    co_return ok_status();
  }

  // Waits until `pred(value)` holds (at once when it holds now); the value that satisfied it.
  template <class Pred>
  Task<Result<T>> wait_until(Pred pred) {
    for (;;) {
      auto [value, version] = get_versioned();
      if (pred(value)) co_return value;
      if (auto s = co_await changed(version); !s) co_return s.failure();
    }
  }

 private:
  mutable std::mutex mu_;
  T value_;
  std::uint64_t version_ = 0;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::shared_ptr<OneShot>> waiters_;
};

}  // namespace base::async
