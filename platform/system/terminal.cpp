#include "platform/system/terminal.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace platform {
namespace {

std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");

extern "C" void on_interrupt(int sig) {
  // A closed terminal may hang up more than once (the kernel, then the shell); only a second
  // Ctrl-C or SIGTERM means "out now".
  if (g_interrupted.exchange(true) && sig != SIGHUP) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }
}

}  // namespace

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

void watch_interrupts() {
  struct sigaction sa = {};
  sa.sa_handler = on_interrupt;
  ::sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
}

bool interrupted() { return g_interrupted.load(); }

}  // namespace platform
