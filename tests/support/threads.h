#pragma once
// Looking at the test process's own threads, and waiting (in real time, bounded) for a condition.
#include <chrono>
#include <cstddef>
#include <functional>

namespace testsupport {

// The threads of this process (entries of /proc/self/task).
std::size_t thread_count();

// Polls `condition` every few milliseconds until it holds (true) or `timeout` passes (false).
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace testsupport
