#pragma once
// Looking at the test process's own threads.
#include <cstddef>

namespace testsupport {

// The threads of this process (entries of /proc/self/task).
std::size_t thread_count();

}  // namespace testsupport
