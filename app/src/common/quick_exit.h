#pragma once
// Ending the process at once, while other threads may still run: no static destructor runs
// (nothing is destroyed under a thread that serves a request), standard streams are flushed. A
// build with LeakSanitizer checks for leaks first, so its runs end with a leak report as a
// normal exit would give.
#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define QB_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define QB_LEAK_CHECK 1
#endif
#endif
#ifdef QB_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace app {

[[noreturn]] inline void quick_exit_now(int code) {
  std::fflush(nullptr);
#ifdef QB_LEAK_CHECK
  __lsan_do_leak_check();  // ends the process with the sanitizer's status when something leaked
#endif
  std::_Exit(code);
}

}  // namespace app
