#include "platform/system/heap.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

// A burst of buffers the C library keeps in its heap, freed again behind one that stays: their
// pages are given back once, and a second look finds nothing new.
TEST(Heap, FreedPagesGoBackToTheSystem) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps its own books";
#endif
  constexpr std::size_t kBlock = 100 * 1024;  // below the size the library maps on its own
  constexpr std::size_t kBlocks = 640;        // 64 MB in all
  (void)platform::give_back_free_heap(0);
  std::vector<std::unique_ptr<char[]>> burst;
  for (std::size_t i = 0; i < kBlocks; ++i) {
    burst.emplace_back(new char[kBlock]);
    std::memset(burst.back().get(), 1, kBlock);
  }
  auto stays = std::make_unique<char[]>(64);  // above the burst: the heap cannot simply shrink
  burst.clear();
  const std::size_t freed = resident_bytes();
  EXPECT_TRUE(platform::give_back_free_heap(4 << 20));
  EXPECT_LT(resident_bytes() + 48 * 1024 * 1024, freed);
  EXPECT_FALSE(platform::give_back_free_heap(4 << 20)) << "nothing new to give back";
}

// However many threads allocate at once, they share the arenas the limit allows.
TEST(Heap, ThreadsShareTheArenasTheLimitAllows) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps its own books";
#endif
  platform::limit_heap_arenas(2);
  std::vector<std::thread> threads;
  std::atomic<int> holding{0};
  std::atomic<bool> done{false};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      auto held = std::make_unique<char[]>(4096);  // each thread's own allocation, held at once
      std::memset(held.get(), 1, 4096);
      ++holding;
      while (!done) std::this_thread::yield();
    });
  }
  while (holding < 16) std::this_thread::yield();
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = ::open_memstream(&text, &size);
  ::malloc_info(0, out);
  std::fclose(out);
  const std::string info(text, size);
  std::free(text);
  done = true;
  for (auto& t : threads) t.join();
  int heaps = 0;
  for (std::size_t at = info.find("<heap nr="); at != std::string::npos; at = info.find("<heap nr=", at + 1)) ++heaps;
  EXPECT_GE(heaps, 1);
  EXPECT_LE(heaps, 2) << info.substr(0, 400);
}
