#pragma once
// One value behind its own lock: readers take a copy and let go at once, writers replace it or
// change it in one short step. Nothing waits for other work while holding the lock.
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace base {

// A reader-writer lock over one value.
template <class T>
class RwGuarded {
 public:
  RwGuarded() = default;
  explicit RwGuarded(T value) : value_(std::move(value)) {}
  T get() const {
    std::shared_lock<std::shared_mutex> g(mu_);
    return value_;
  }
  void set(T value) {
    std::unique_lock<std::shared_mutex> g(mu_);
    value_ = std::move(value);
  }
  // A short change of the value under the write lock.
  template <class F>
  auto update(F&& f) {
    std::unique_lock<std::shared_mutex> g(mu_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::shared_mutex mu_;
  T value_;
};

// A mutex over one value. `with` runs a short step on the value under the lock.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  T get() const {
    std::lock_guard<std::mutex> g(mu_);
    return value_;
  }
  void set(T value) {
    std::lock_guard<std::mutex> g(mu_);
    value_ = std::move(value);
  }
  template <class F>
  auto with(F&& f) {
    std::lock_guard<std::mutex> g(mu_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mu_;
  T value_;
};

}  // namespace base
