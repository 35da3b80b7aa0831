#pragma once
// Threads with a chosen stack size (request threads use 2 MiB, the context thread 8 MiB).
#include <cstddef>
#include <functional>
#include <memory>

namespace base {

inline constexpr std::size_t kMiB = 1024 * 1024;

// A joinable thread with a chosen stack size. Exceptions escaping its function end the process,
// so the function catches its own.
class JoinableThread {
 public:
  JoinableThread() = default;
  JoinableThread(JoinableThread&&) noexcept;
  JoinableThread& operator=(JoinableThread&&) noexcept;
  ~JoinableThread();  // joins when still joinable (on the thread itself: it frees itself on return)
  static std::unique_ptr<JoinableThread> start(std::size_t stack_bytes, std::function<void()> fn);
  void join();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace base
