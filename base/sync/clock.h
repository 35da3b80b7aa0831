#pragma once
// The clock seam: code that measures or waits takes a Clock so tests can move time by hand.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace base {

using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using std::chrono::milliseconds;
using std::chrono::seconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime now() const = 0;
  virtual WallTime wall() const = 0;
  // Sleeps `d` of this clock's time. A fake clock advances itself instead of waiting.
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;
  // Waits on `cv` (with `lock` held) until notified or `d` of this clock's time passes. A fake
  // clock waits at most a moment of real time, so loops around it make progress.
  virtual void wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                        std::chrono::nanoseconds d) = 0;
};

// The process's real clock (steady for intervals, system for wall time).
std::shared_ptr<Clock> real_clock();

// A clock for tests: starts at an arbitrary fixed instant and moves only when told to (or by
// sleep_for). Thread-safe.
class FakeClock : public Clock {
 public:
  FakeClock();
  MonoTime now() const override;
  WallTime wall() const override;
  void sleep_for(std::chrono::nanoseconds d) override;
  void wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                std::chrono::nanoseconds d) override;
  void advance(std::chrono::nanoseconds d);
  void set_wall(WallTime t);
  // Calls of wait_for begun so far. A waiter that found nothing to do and waits again shows
  // itself here, so a test can see it waiting instead of sleeping to find out.
  std::uint64_t timed_waits() const { return waits_.load(); }

 private:
  std::atomic<std::int64_t> mono_ns_;
  std::atomic<std::int64_t> wall_ns_;
  std::atomic<std::uint64_t> waits_{0};
};

// Whole seconds since 1970 by the given wall time; 0 for a time before 1970.
std::uint64_t unix_seconds(WallTime t);

}  // namespace base
