#include "base/proc/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <thread>

#include "base/fs/atomic_file.h"
#include "base/fs/file_ops.h"

extern char** environ;

namespace base {
namespace {

std::vector<char*> to_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Longest real wait between checks of the clock and the cancel flag.
constexpr int kPollSliceMs = 50;

int decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

}  // namespace

Result<ProcessOutput> run_process(const ProcessRequest& req) {
  if (req.argv.empty()) return err(ErrCode::invalid, "empty command");
  const std::shared_ptr<Clock> clock = req.clock ? req.clock : real_clock();
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return errno_err(errno);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return errno_err(e);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  auto args = to_argv(req.argv);
  pid_t pid;
  const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return errno_err(rc);
  }
  const MonoTime start = clock->now();
  ProcessOutput result;
  std::optional<Err> stopped;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_count = 2;
  char buf[8192];
  const auto limit_reached = [&]() -> std::optional<Err> {
    if (req.cancel && req.cancel->load()) return err(ErrCode::cancelled, "cancelled");
    if (req.time_limit && clock->now() - start >= *req.time_limit) {
      return err(ErrCode::timeout, req.argv[0] + ": did not end within its time limit");
    }
    return std::nullopt;
  };
  // Output is read until both pipes close; a child that ends while a grandchild keeps a pipe
  // open is noticed by the exit check between slices.
  bool exited = false;
  int st = 0;
  while (open_count > 0 && !exited) {
    if ((stopped = limit_reached())) break;
    const int n_ready = ::poll(fds, 2, kPollSliceMs);
    if (n_ready < 0 && errno != EINTR) break;
    for (int i = 0; n_ready > 0 && i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        std::string& sink = i == 0 ? result.out : result.err;
        const std::size_t room = req.max_output > sink.size() ? req.max_output - sink.size() : 0;
        sink.append(buf, std::min(room, static_cast<std::size_t>(n)));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
    if (n_ready == 0 && ::waitpid(pid, &st, WNOHANG) == pid) exited = true;
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  if (stopped) ::kill(pid, SIGKILL);
  if (!exited) {
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }
  if (stopped) return *stopped;
  result.status = decode_status(st);
  if (WIFSIGNALED(st)) result.term_signal = WTERMSIG(st);
  return result;
}

Result<ProcessOutput> run_and_wait(const std::vector<std::string>& argv) {
  ProcessRequest req;
  req.argv = argv;
  req.max_output = static_cast<std::size_t>(-1);
  return run_process(req);
}

bool spawn_and_forget(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  auto args = to_argv(argv);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid;
  const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  std::thread([pid] {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

Result<int> start_in_new_session(const std::vector<std::string>& argv, const std::string& cwd) {
  if (argv.empty()) return err("empty command");
  auto args = to_argv(argv);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  const int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return err(errno_text(rc));
  return static_cast<int>(pid);
}

}  // namespace base
