#pragma once
// Waits for a condition that other threads bring about, polling every millisecond (or `every`,
// for a condition that costs a request to ask); the bound of 10 s only guards against a hang, it
// is never what a test waits for.
#include <chrono>
#include <thread>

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

}  // namespace testsupport
