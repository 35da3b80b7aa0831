#include "platform/system/heap.h"

#include <malloc.h>

#include <algorithm>

#include <mutex>

namespace platform {

bool give_back_free_heap(std::size_t grown) {
  static std::mutex mu;
  static std::size_t baseline = 0;  // the free bytes after the last trim, or the fewest seen since
  std::lock_guard<std::mutex> g(mu);
  const std::size_t free_now = mallinfo2().fordblks;
  if (free_now < baseline + grown) {
    baseline = std::min(baseline, free_now);
    return false;
  }
  ::malloc_trim(0);
  // Pages of free chunks are given back but stay counted as free: the next growth is measured
  // from here.
  baseline = mallinfo2().fordblks;
  return true;
}

void limit_heap_arenas(int arenas) { ::mallopt(M_ARENA_MAX, arenas); }

}  // namespace platform
