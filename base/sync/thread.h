#pragma once
// Threads with a chosen stack size (request threads use 2 MiB, the context thread 8 MiB).
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "base/result.h"

namespace base {

inline constexpr std::size_t kMiB = 1024 * 1024;

// A joinable thread with a chosen stack size. An exception that escapes its function is caught at
// the thread's edge, written to standard error, and ends only that thread.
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

// Runs `fn` on a thread of its own with `stack_bytes` of stack and waits for it to end: its
// result, or an error when no thread could be started or `fn` ended by an exception (caught on
// that thread). For work that needs more stack than the calling thread has.
template <class F>
Result<std::invoke_result_t<F&>> run_on_own_thread(std::size_t stack_bytes, F fn) {
  using T = std::invoke_result_t<F&>;
  std::optional<T> result;
  std::string failure;
  auto thread = JoinableThread::start(stack_bytes, [&] {
    try {
      result.emplace(fn());
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "an unknown exception";
    }
  });
  if (!thread) return err(ErrCode::busy, "the thread could not be started");
  thread->join();
  if (!result) return err(failure);
  return std::move(*result);
}

}  // namespace base
