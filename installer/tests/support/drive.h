#pragma once
// Runs a task of a TaskRunner on a fake clock to its end: whenever no blocking function is queued
// or running (so no time limit inside an HTTP call can pass unseen), the clock jumps to the next
// sleep's deadline. Sleeps and retry delays thus pass at once while transfers run at full speed.
// The real-time bound only guards against a hang.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/async/task_runner.h"
#include "base/sync/clock.h"

namespace installertest {

template <class T>
base::async::Joined<T> drive(base::async::TaskRunner& rt, base::FakeClock& clock, const base::async::JoinHandle<T>& h,
                             std::chrono::seconds bound = std::chrono::seconds(120)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (auto r = h.wait_for(std::chrono::milliseconds(1))) return std::move(*r);
    if (rt.blocking_in_flight() != 0) continue;
    if (const auto next = rt.next_timer(); next && *next > clock.now()) clock.advance(*next - clock.now());
  }
  ADD_FAILURE() << "the task did not end within " << bound.count() << " s";
  h.cancel();
  return base::err(base::ErrCode::timeout, "the task did not end");
}

// Spawns `task` and drives it to its end.
template <class T>
base::async::Joined<T> run_to_end(base::async::TaskRunner& rt, base::FakeClock& clock, base::async::Task<T> task) {
  auto h = rt.spawn(std::move(task));
  return drive(rt, clock, h);
}

// Moves the clock on (as drive does) until `pred` holds; false after the bound.
template <class Pred>
bool drive_until(base::async::TaskRunner& rt, base::FakeClock& clock, Pred pred,
                 std::chrono::seconds bound = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (rt.blocking_in_flight() != 0) continue;
    if (const auto next = rt.next_timer(); next && *next > clock.now()) clock.advance(*next - clock.now());
  }
  return pred();
}

}  // namespace installertest
