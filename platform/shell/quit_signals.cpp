#include "platform/shell/quit_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include "base/sync/thread.h"

namespace platform::shell {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

std::atomic<int> g_write_fd{-1};

struct Routes {
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> stack;
  std::uint64_t next_id = 1;
  struct sigaction previous[3];
  bool ready = false;  // the pipe and the watcher exist
};

Routes& routes() {
  static Routes* r = new Routes;  // lives with the process, like the watcher thread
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

void watch(int read_fd) {
  for (;;) {
    pollfd pfd{read_fd, POLLIN, 0};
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
      std::function<void()> callback;
      {
        std::lock_guard lock(routes().mu);
        if (!routes().stack.empty()) callback = routes().stack.back().second;
      }
      if (callback) callback();
    }
  }
}

// Called with the lock held.
bool make_ready(Routes& r) {
  if (r.ready) return true;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  if (!base::spawn_detached(256 * 1024, [fd = fds[0]] { watch(fd); })) {
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  g_write_fd.store(fds[1]);
  r.ready = true;
  return true;
}

}  // namespace

QuitSignalRoute::QuitSignalRoute(std::function<void()> on_quit) {
  Routes& r = routes();
  std::lock_guard lock(r.mu);
  if (!make_ready(r)) return;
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
  std::lock_guard lock(r.mu);
  for (auto it = r.stack.begin(); it != r.stack.end(); ++it) {
    if (it->first == id_) {
      r.stack.erase(it);
      break;
    }
  }
  if (r.stack.empty()) {
    for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &r.previous[i], nullptr);
  }
}

}  // namespace platform::shell
