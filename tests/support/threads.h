#pragma once
// Looking at the test process's own threads.
#include <cstddef>

namespace testsupport {

// The threads of this process (entries of /proc/self/task).
std::size_t thread_count();

// Whether the thread count comes back to `n`: a joined thread can still be listed for a moment
// while the kernel finishes its exit, so it is waited for (see eventually()).
bool thread_count_back_to(std::size_t n);

}  // namespace testsupport
