#pragma once
// Threads with a chosen stack size (request threads use 2 MiB, the context thread 8 MiB).
#include <cstddef>
#include <functional>
#include <memory>

namespace base {

inline constexpr std::size_t kMiB = 1024 * 1024;

// Starts `fn` on a detached thread with `stack_bytes` of stack. False when the thread could not
// be started (then `fn` never runs). Exceptions escaping `fn` end the process.
bool spawn_detached(std::size_t stack_bytes, std::function<void()> fn);

// A joinable thread with a chosen stack size.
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
