#include "base/proc/process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

TEST(Process, RunAndWaitCollectsOutputAndStatusAndNeverUsesAShell) {
  auto r = base::run_and_wait({"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 3);
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  // An argument is one argument, whatever it holds.
  auto echo = base::run_and_wait({"echo", "a; rm -rf /tmp/nothing \"$HOME\""});
  ASSERT_TRUE(echo.ok());
  EXPECT_EQ(echo->out, "a; rm -rf /tmp/nothing \"$HOME\"\n");
  EXPECT_FALSE(base::run_and_wait({"/no/such/program"}).ok());
}

TEST(Process, ProgramsStartedWithoutWaitingAreReaped) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(base::spawn_and_forget({"true"}));
  EXPECT_FALSE(base::spawn_and_forget({"/no/such/program"}));
  // Within a few seconds no child is left to be waited for: none became a zombie.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool clean = false;
  while (!clean && std::chrono::steady_clock::now() < deadline) {
    siginfo_t info{};
    const int rc = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
    clean = rc != 0 && errno == ECHILD;
    if (!clean) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(clean);
}

TEST(Process, StartInNewSessionLeadsItsOwnSessionInTheGivenFolder) {
  const std::string out = std::filesystem::temp_directory_path() / ("qb-session-" + std::to_string(::getpid()));
  std::remove(out.c_str());
  // The child writes its pid, its session and its folder, then whether its standard output is
  // /dev/null, through a side name so a half-written file is never read.
  auto pid = base::start_in_new_session(
      {"sh", "-c",
       "printf '%s %s %s %s' $$ \"$(cut -d' ' -f6 /proc/$$/stat)\" \"$(pwd)\" \"$(readlink /proc/$$/fd/1)\" > \"$0.part\" && "
       "mv \"$0.part\" \"$0\"",
       out},
      "/");
  ASSERT_TRUE(pid.ok()) << pid.error();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(out) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ifstream in(out);
  int child = 0, sid = 0;
  std::string cwd, stdout_target;
  in >> child >> sid >> cwd >> stdout_target;
  EXPECT_EQ(child, *pid);
  EXPECT_EQ(sid, *pid);
  EXPECT_EQ(cwd, "/");
  EXPECT_EQ(stdout_target, "/dev/null");
  int st = 0;
  ::waitpid(*pid, &st, 0);
  std::remove(out.c_str());
  EXPECT_FALSE(base::start_in_new_session({"/no/such/program"}, "/").ok());
}
