#include "tests/support/app_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/support/eventually.h"

extern char** environ;

namespace testsupport {

#ifndef QB_APP_BINARY
#define QB_APP_BINARY ""
#endif

std::filesystem::path app_binary() { return QB_APP_BINARY; }

AppProcess::AppProcess(const std::filesystem::path& exe,
                       const std::map<std::string, std::string>& env,
                       const std::vector<std::string>& args) {
  char tmpl[] = "/tmp/qbapp-out-XXXXXX";
  const int out_fd = ::mkstemp(tmpl);
  out_path_ = tmpl;
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    const auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    const std::string k = kv.substr(0, eq);
    if (k.rfind("QB_MAC_", 0) == 0) continue;
    // The app opens its window on any display it finds: tests name one when they mean it.
    if (k == "DISPLAY" || k == "WAYLAND_DISPLAY") continue;
    merged[k] = kv.substr(eq + 1);
  }
  // The C library's own last words (a corrupted heap, a failed check) go to standard error, which
  // the test keeps, rather than to a terminal nobody reads.
  merged["LIBC_FATAL_STDERR_"] = "1";
  for (const auto& [k, v] : env) {
    if (v.empty() && k != "QB_MAC_SELFTEST")
      merged.erase(k);
    else
      merged[k] = v;
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s{exe.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(out_fd, 1);
    ::dup2(out_fd, 2);
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  ::close(out_fd);
  pid_ = pid;
}

AppProcess::~AppProcess() {
  kill();
  std::error_code ec;
  std::filesystem::remove(out_path_, ec);
}

std::string AppProcess::output() const {
  std::ifstream in(out_path_, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reaps the program when it has ended; true once it has.
bool AppProcess::reaped() {
  if (status_) return true;
  int st;
  if (pid_ <= 0 || ::waitpid(pid_, &st, WNOHANG) != pid_) return false;
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return true;
}

bool AppProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
  const auto has_text = [&] { return output().find(text) != std::string::npos; };
  // Its last words are read once it has ended.
  (void)eventually([&] { return has_text() || reaped(); }, timeout, std::chrono::milliseconds(10));
  return has_text();
}

std::optional<int> AppProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0 && !status_) return std::nullopt;
  (void)eventually([&] { return reaped(); }, timeout, std::chrono::milliseconds(10));
  return status_;
}

void AppProcess::terminate() {
  if (pid_ > 0 && !status_) ::kill(pid_, SIGTERM);
}

void AppProcess::kill() {
  if (pid_ > 0 && !status_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
    status_ = 128 + SIGKILL;
  }
}

}  // namespace testsupport
