/*
 * Runs other programs through posix_spawnp and takes care of reaping them. One path stays with its
 * child: it builds pipes, file actions and environment, then loops over poll, read and a
 * non-blocking waitpid until the child ends or a limit stops it. Another hands the pid to a
 * process-wide reaper whose mutex guards the pid list and the flags that decide when its thread
 * starts and ends. The last starts a session leader and leaves reaping to others. Each builds its
 * argument pointers from strings that must stay alive until the spawn call returns.
 */
#include "base/proc/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <mutex>

#include "base/sync/thread.h"

#include "base/fs/atomic_file.h"
#include "base/fs/file_ops.h"

extern char** environ;

namespace base {
namespace {

// The pointers borrow from `argv`, so the strings must outlive the result and stay unchanged. The
// closing nullptr is how exec finds the end of the list.
std::vector<char*> to_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Longest real wait between checks of the clock and the cancel flag.
constexpr int kPollSliceMs = 50;

// Follows the shell's convention: exit code 3 gives 3, while death by SIGKILL (9) gives 128 + 9 =
// 137.
int decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// The caller's environment with `extra` set on top (a later entry of the same name wins).
std::vector<std::string> merged_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    // An entry without '=' makes find return npos, so the whole entry counts as the name.
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : extra) replaced = replaced || k == name;
    if (!replaced) out.emplace_back(entry);
  }
  for (std::size_t i = 0; i < extra.size(); ++i) {
    bool later = false;
    // Quadratic, which suits short lists. With {A,1}, {A,2} the first pair sees a later A and is
    // left out, so just "A=2" is added.
    for (std::size_t j = i + 1; j < extra.size(); ++j) later = later || extra[j].first == extra[i].first;
    if (!later) out.push_back(extra[i].first + "=" + extra[i].second);
  }
  return out;
}

// Reaps the children spawn_and_forget started. One thread, running only while such children
// are left: it looks (WNOHANG) at each in turn every kReapSliceMs, so it never waits on one child
// while another has ended. Stopped and joined when the process ends (the children left are
// init's then).
class Reaper {
 public:
  ~Reaper() {
    std::unique_ptr<JoinableThread> t;
    {
      std::lock_guard<std::mutex> g(mu_);
      stopping_ = true;
      cv_.notify_all();
      // Taken out under the lock but joined after it is released: run() needs mu_ to see stopping_
      // and return, so joining while holding it would deadlock.
      t = std::move(thread_);
    }
    if (t) t->join();
  }

  void add(pid_t pid) {
    std::unique_ptr<JoinableThread> ended;
    {
      std::lock_guard<std::mutex> g(mu_);
      pids_.push_back(pid);
      // A running thread finds the new pid on its next pass, because it tests pids_ and clears
      // running_ under the same lock.
      if (running_ || stopping_) return;
      ended = std::move(thread_);  // a thread that found nothing left and is returning
      running_ = true;
      // The new thread blocks on mu_ in run() until this scope ends, so thread_ and running_ are
      // settled before it reads any state.
      thread_ = JoinableThread::start(128 * 1024, [this] { run(); });
      if (!thread_) running_ = false;  // the child waits for the next start
    }
    if (ended) ended->join();
  }

  std::size_t count() {
    std::lock_guard<std::mutex> g(mu_);
    return pids_.size();
  }

 private:
  void run() {
    const auto clock = real_clock();
    std::unique_lock<std::mutex> g(mu_);
    while (!stopping_ && !pids_.empty()) {
      // Works on a copy so that waitpid runs without the lock and add() and count() are not held
      // up.
      std::vector<pid_t> pids = pids_;
      g.unlock();
      std::vector<pid_t> done;
      for (pid_t pid : pids) {
        int st;
        const pid_t r = ::waitpid(pid, &st, WNOHANG);
        // ECHILD means there is no such child left to wait for; keeping the pid would keep the
        // thread running for good. A result of 0 means it still runs, so it stays listed.
        if (r == pid || (r < 0 && errno == ECHILD)) done.push_back(pid);
      }
      g.lock();
      // Removes one entry per reaped pid. If the system has reused the number for a child added
      // meanwhile, that newer entry comes later in the list and stays.
      for (pid_t pid : done) pids_.erase(std::find(pids_.begin(), pids_.end(), pid));
      if (pids_.empty() || stopping_) break;
      clock->wait_for(cv_, g, std::chrono::milliseconds(kReapSliceMs));
    }
    // Still under the lock that saw the list empty, so no add() can slip between that check and
    // this line and leave its pid without a thread.
    running_ = false;
  }

  static constexpr int kReapSliceMs = 100;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<pid_t> pids_;
  bool running_ = false;
  bool stopping_ = false;
  std::unique_ptr<JoinableThread> thread_;
};

// Built on first use; its destructor, run at normal process exit, stops the thread.
Reaper& reaper() {
  static Reaper r;
  return r;
}

}  // namespace

Result<ProcessOutput> run_process(const ProcessRequest& req) {
  if (req.argv.empty()) return err(ErrCode::invalid, "empty command");
  const std::shared_ptr<Clock> clock = req.clock ? req.clock : real_clock();
  // -1 marks an end that is not open. close_pipes, poll and the final close all rely on it.
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  const auto close_pipes = [&] {
    for (int* p : {out_pipe, err_pipe}) {
      for (int i = 0; i < 2; ++i) {
        if (p[i] >= 0) ::close(p[i]);
        p[i] = -1;
      }
    }
  };
  // O_CLOEXEC keeps these ends out of programs started at the same time by other threads; the dup2
  // copies made for the child do not carry the flag.
  if (req.stdout_mode == Stdio::capture && ::pipe2(out_pipe, O_CLOEXEC) != 0) return errno_err(errno);
  if (req.stderr_mode == Stdio::capture && ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    // Saved first, since close may overwrite errno.
    const int e = errno;
    close_pipes();
    return errno_err(e);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (req.stdin_mode != Stdio::inherit) posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // File actions run in the order added. Standard output is set before standard error, so
  // to_stderr means the caller's own stream even when standard error is then captured or sent to
  // /dev/null.
  switch (req.stdout_mode) {
    case Stdio::capture: posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1); break;
    case Stdio::null: posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0); break;
    case Stdio::to_stderr: posix_spawn_file_actions_adddup2(&fa, 2, 1); break;
    case Stdio::inherit: break;
  }
  switch (req.stderr_mode) {
    case Stdio::capture: posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2); break;
    case Stdio::null: posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0); break;
    case Stdio::inherit: case Stdio::to_stderr: break;
  }
  auto args = to_argv(req.argv);
  std::vector<std::string> env_text;
  std::vector<char*> envp;
  if (!req.env.empty()) {
    // env_text owns the strings that envp points into, so both live until after the spawn.
    env_text = merged_environment(req.env);
    envp = to_argv(env_text);
  }
  // A caller that ignores SIGPIPE (a server, the helper) must not hand that on to the program.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  const int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), req.env.empty() ? environ : envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write ends, or read would never report end of file after the child
  // closes its own.
  for (int* p : {out_pipe, err_pipe}) {
    if (p[1] >= 0) ::close(p[1]);
    p[1] = -1;
  }
  // posix_spawnp returns the error number itself rather than setting errno.
  if (rc != 0) {
    close_pipes();
    return errno_err(rc);
  }
  const MonoTime start = clock->now();
  ProcessOutput result;
  std::optional<Err> stopped;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_count = (out_pipe[0] >= 0 ? 1 : 0) + (err_pipe[0] >= 0 ? 1 : 0);
  char buf[8192];
  // Cancel is tested first, so it wins when both limits are reached.
  const auto limit_reached = [&]() -> std::optional<Err> {
    if (req.cancel && req.cancel->load()) return err(ErrCode::cancelled, "cancelled");
    if (req.time_limit && clock->now() - start >= *req.time_limit) {
      return err(ErrCode::timeout, req.argv[0] + ": did not end within its time limit");
    }
    return std::nullopt;
  };
  // Output is read until both pipes close; a child that ends while a grandchild keeps a pipe
  // open is noticed by the exit check between slices. Without pipes the exit is checked once a
  // slice, so the limits still hold.
  bool exited = false;
  int st = 0;
  while (!exited) {
    if ((stopped = limit_reached())) break;
    const int n_ready = ::poll(fds, 2, kPollSliceMs);  // a negative fd is skipped
    if (n_ready < 0 && errno != EINTR) {
      // Without poll the slice is slept instead, so the limits and the exit check still hold.
      clock->sleep_for(std::chrono::milliseconds(kPollSliceMs));
      if (::waitpid(pid, &st, WNOHANG) == pid) exited = true;
      continue;
    }
    // After a timeout or EINTR, revents holds nothing new to act on, so no read is tried that
    // could block.
    for (int i = 0; n_ready > 0 && i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        std::string& sink = i == 0 ? result.out : result.err;
        // With max_output 10000 and 8192 bytes kept, a further 8192 leaves room for 1808. The rest
        // is still read, so the child never blocks on a full pipe, and on_out gets the whole
        // piece.
        const std::size_t room = req.max_output > sink.size() ? req.max_output - sink.size() : 0;
        sink.append(buf, std::min(room, static_cast<std::size_t>(n)));
        if (i == 0 && req.on_out) req.on_out(std::string_view(buf, static_cast<std::size_t>(n)));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // The -1 makes poll skip this stream and keeps the cleanup below from closing it twice.
        fds[i].fd = -1;
        --open_count;
      }
    }
    if ((n_ready == 0 || open_count == 0) && ::waitpid(pid, &st, WNOHANG) == pid) exited = true;
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  // `stopped` is set only while the child is unreaped, so the pid still belongs to it. The signal
  // goes to that process alone, not to those it started.
  if (stopped) ::kill(pid, SIGKILL);
  if (!exited) {
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }
  // Output captured so far is discarded with the run.
  if (stopped) return *stopped;
  result.status = decode_status(st);
  if (WIFSIGNALED(st)) result.term_signal = WTERMSIG(st);
  return result;
}

Result<ProcessOutput> run_and_wait(const std::vector<std::string>& argv, const std::atomic<bool>* cancel) {
  ProcessRequest req;
  req.argv = argv;
  req.cancel = cancel;
  // The largest size_t, so in practice no output is dropped.
  req.max_output = static_cast<std::size_t>(-1);
  return run_process(req);
}

Status spawn_and_forget(const std::vector<std::string>& argv, bool null_output) {
  if (argv.empty()) return err(ErrCode::invalid, "empty command");
  auto args = to_argv(argv);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (null_output) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid;
  const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return errno_err(rc);
  // From here the reaper owns the pid; nothing else here waits for it.
  reaper().add(pid);
  return ok_status();
}

std::size_t unreaped_children() { return reaper().count(); }

Result<int> start_in_new_session(const std::vector<std::string>& argv, const std::string& cwd) {
  if (argv.empty()) return err("empty command");
  auto args = to_argv(argv);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Applied in the child before exec, so the caller's folder stays as it is and a relative argv[0]
  // containing a slash is resolved against `cwd`.
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // The mask and default set take effect only with their flags. Both are needed because blocked
  // and ignored signals survive exec.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  const int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return err(errno_text(rc));
  return static_cast<int>(pid);
}

}  // namespace base
