/*
 * Counts threads by listing /proc/self/task, the calling thread included; a listing that cannot be
 * opened gives 0.
 */
#include "tests/support/threads.h"

#include <filesystem>

#include "tests/support/eventually.h"

namespace testsupport {

std::size_t thread_count() {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

bool thread_count_back_to(std::size_t n) {
  // Equality, so a count below n does not pass either.
  return eventually([n] { return thread_count() == n; });
}

}  // namespace testsupport
