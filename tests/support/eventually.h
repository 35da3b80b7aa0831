#pragma once
// Waits for a condition that other threads bring about, polling every millisecond (or `every`,
// for a condition that costs a request to ask); the bound of 10 s only guards against a hang, it
// is never what a test waits for.
#include <chrono>
#include <cstdint>
#include <thread>

#include "base/sync/clock.h"

namespace testsupport {

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds bound = std::chrono::seconds(10),
                std::chrono::milliseconds every = std::chrono::milliseconds(1)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(every);
  }
  return pred();
}

// Returns once the one thread that waits on `clock` has looked at the time after this call and
// gone back to waiting: the second timed wait begun from now on (the first may have followed a
// look taken before). So a test knows that the time as it stands now woke nothing, without
// sleeping to find out.
inline bool waits_again(const base::FakeClock& clock) {
  const std::uint64_t seen = clock.timed_waits();
  return eventually([&] { return clock.timed_waits() >= seen + 2; });
}

}  // namespace testsupport
