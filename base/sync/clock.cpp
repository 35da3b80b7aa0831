/*
 * Supplies time and timed waits behind one interface, either from the system clocks or from two
 * counters that move only when told to. Code that measures and waits through the same clock can
 * thus be driven by hand.
 */
#include "base/sync/clock.h"

#include <thread>

namespace base {
namespace {

class RealClock final : public Clock {
 public:
  MonoTime now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall() const override { return std::chrono::system_clock::now(); }
  void sleep_for(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
  void wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                std::chrono::nanoseconds d) override {
    // May return early on a notification or spuriously, so callers test their condition again.
    cv.wait_for(lock, d);
  }
};

}  // namespace

std::shared_ptr<Clock> real_clock() {
  static std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}

FakeClock::FakeClock() : mono_ns_(1'000'000'000'000), wall_ns_(1'767'225'600'000'000'000) {}

MonoTime FakeClock::now() const {
  return MonoTime(std::chrono::duration_cast<MonoTime::duration>(
      std::chrono::nanoseconds(mono_ns_.load())));
}

WallTime FakeClock::wall() const {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::nanoseconds(wall_ns_.load())));
}

void FakeClock::advance(std::chrono::nanoseconds d) {
  mono_ns_ += d.count();
  wall_ns_ += d.count();
}

// Leaves the monotonic counter alone, so elapsed times and deadlines do not shift.
void FakeClock::set_wall(WallTime t) {
  wall_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Sleeping 50 ms moves both counters by 50,000,000 ns and returns without a real wait.
void FakeClock::sleep_for(std::chrono::nanoseconds d) {
  advance(d);
  std::this_thread::yield();
}

// Ignores `d` and does not move time: a waiting loop sees its deadline pass only after advance()
// or sleep_for().
void FakeClock::wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         std::chrono::nanoseconds d) {
  waits_.fetch_add(1);
  cv.wait_for(lock, std::chrono::milliseconds(1));
}

// Drops fractions (1.9 s gives 1); times before the epoch give 0 instead of wrapping.
std::uint64_t unix_seconds(WallTime t) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace base
