#include "base/proc/process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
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
