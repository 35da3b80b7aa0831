#include "platform/shell/quit_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/sync/thread.h"

namespace platform::shell {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
// Written by the last route's end: no signal has the number 0.
constexpr char kStopByte = 0;

std::atomic<int> g_write_fd{-1};

struct Routes {
  // Held by a route's start and end (its join included), so a watcher being stopped is gone
  // before the next one starts; the watcher itself never takes it.
  std::mutex lifecycle;
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> stack;
  std::uint64_t next_id = 1;
  struct sigaction previous[3];
  // The pipe lives with the process: a handler that already loaded the write end may still
  // write to it after the last route went, and must never hit a descriptor reused for
  // something else.
  int pipe_read = -1;
  std::unique_ptr<base::JoinableThread> watcher;  // while a route exists
};

Routes& routes() {
  static Routes* r = new Routes;  // lives with the process, like the pipe
  return *r;
}

extern "C" void on_quit_signal(int signo) {
  const int saved = errno;
  const int fd = g_write_fd.load();
  if (fd >= 0) {
    const char byte = static_cast<char>(signo);
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

// The watcher: calls the newest route's callback for each signal byte, until the stop byte.
void watch(int read_fd) {
  for (;;) {
    pollfd pfd{read_fd, POLLIN, 0};
    // Sleeps until a byte comes; the stop byte is what ends the wait.
    if (::poll(&pfd, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    char buf[16];
    const ssize_t n = ::read(read_fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    if (n == 0) return;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == kStopByte) return;
      std::function<void()> callback;
      {
        std::lock_guard lock(routes().mu);
        if (!routes().stack.empty()) callback = routes().stack.back().second;
      }
      if (callback) callback();
    }
  }
}

// Called with the lock held, when the first route comes: the pipe (once) and the watcher.
bool start_watcher(Routes& r) {
  if (r.pipe_read < 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    r.pipe_read = fds[0];
    g_write_fd.store(fds[1]);
  }
  // Bytes left from a signal that raced the last stop belong to no route.
  char buf[64];
  while (::read(r.pipe_read, buf, sizeof buf) > 0) {
  }
  r.watcher = base::JoinableThread::start(256 * 1024, [fd = r.pipe_read] { watch(fd); });
  return r.watcher != nullptr;
}

}  // namespace

QuitSignalRoute::QuitSignalRoute(std::function<void()> on_quit) {
  Routes& r = routes();
  std::lock_guard life(r.lifecycle);
  std::lock_guard lock(r.mu);
  if (r.stack.empty() && !start_watcher(r)) return;
  id_ = r.next_id++;
  r.stack.emplace_back(id_, std::move(on_quit));
  if (r.stack.size() == 1) {
    struct sigaction sa {};
    sa.sa_handler = &on_quit_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &sa, &r.previous[i]);
  }
}

QuitSignalRoute::~QuitSignalRoute() {
  if (id_ == 0) return;
  Routes& r = routes();
  std::lock_guard life(r.lifecycle);
  std::unique_ptr<base::JoinableThread> watcher;
  {
    std::lock_guard lock(r.mu);
    for (auto it = r.stack.begin(); it != r.stack.end(); ++it) {
      if (it->first == id_) {
        r.stack.erase(it);
        break;
      }
    }
    if (!r.stack.empty()) return;
    for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &r.previous[i], nullptr);
    const char stop = kStopByte;
    // A full pipe (signals nobody read) still ends the watcher: it reads on to the stop byte.
    while (::write(g_write_fd.load(), &stop, 1) < 0 && errno == EAGAIN) {
      pollfd pfd{g_write_fd.load(), POLLOUT, 0};
      ::poll(&pfd, 1, 100);
    }
    watcher = std::move(r.watcher);
  }
  // Outside `mu`: the watcher takes it to find a callback.
  if (watcher) watcher->join();
}

}  // namespace platform::shell
