#pragma once
// Freed heap memory back to the system. The C library keeps the pages that a large body or
// answer used for its next allocations (and, after the first large buffer is freed, serves later
// ones from those pages too), so after a burst or a slow reader they would stay resident for
// good; trimming hands the free pages back (on macOS the allocator's zones do this themselves
// under pressure). Any thread; holds the allocator's locks for a moment.
#include <cstddef>

namespace platform {

// Trims when the free bytes the heap holds have grown by `grown` or more since it last trimmed
// (or since they were lowest): true when it trimmed.
bool give_back_free_heap(std::size_t grown);

// Threads share at most `arenas` of the allocator's heaps. By default every new thread may get an
// arena of its own (up to eight per core): the threads of a pool that come and go then leave
// their freed memory spread over dozens of arenas, whose pages stay resident, and a server's
// memory creeps up with every burst of requests. Before threads start.
void limit_heap_arenas(int arenas);

}  // namespace platform
