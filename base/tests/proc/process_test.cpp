/*
 * Starts real programs and checks how they are captured, stopped and reaped. run_and_wait takes an
 * argument list and run_process a full request, and both wait for the end; spawn_and_forget and
 * start_in_new_session leave the child running. A program that ran gives an ok result even when
 * its status is not zero, while a failed start, a cancel or a time limit gives an error. Children
 * and threads belong to the whole test process, so a test that counts them depends on what earlier
 * tests left behind.
 */
#include "base/proc/process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/eventually.h"
#include "tests/support/threads.h"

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

TEST(Process, ProgramsStartedWithoutWaitingAreReapedAndTheReaperThenEnds) {
  // Waits until children of earlier tests are gone, so that a reaper thread still at work is not
  // counted in threads_before.
  ASSERT_TRUE(testsupport::eventually([] { return base::unreaped_children() == 0; }));
  const std::size_t threads_before = testsupport::thread_count();
  // One child outlives the quick ones: the reaper goes on looking until it too has ended.
  ASSERT_TRUE(base::spawn_and_forget({"sleep", "0.3"}));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(base::spawn_and_forget({"true"}));
  EXPECT_FALSE(base::spawn_and_forget({"/no/such/program"}));
  // Soon no child is left to be waited for: none became a zombie.
  EXPECT_TRUE(testsupport::eventually([] {
    siginfo_t info{};
    // P_ALL asks about any child of this process, and ECHILD means there is none, running or
    // ended. WNOWAIT leaves an ended child in place, so the check does not do the reaper's work
    // for it.
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
  }));
  EXPECT_EQ(base::unreaped_children(), 0u);
  // With nothing left to reap its thread has returned.
  EXPECT_TRUE(testsupport::thread_count_back_to(threads_before))
      << testsupport::thread_count() << " threads, " << threads_before << " before";
}

TEST(Process, RunAndWaitEndsTheProgramWhenCancelled) {
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel = true;
  });
  const auto started = std::chrono::steady_clock::now();
  auto r = base::run_and_wait({"sleep", "30"}, &cancel);
  canceller.join();
  EXPECT_EQ(r.code(), base::ErrCode::cancelled);
  // The bound lies well below the 30 seconds of sleep, so passing it proves the program was ended
  // early, and well above the 100 milliseconds, so a slow machine does not fail.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

// The limit runs on the fake clock, which moves only when mover advances it by the full 800
// milliseconds. The real pause before that lets run_process start first; a clock moved too early
// could leave the limit unreached and the sleep running.
TEST(Process, ALimitKillsTheProgramOnTheInjectedClockAndSaysWhich) {
  auto clock = std::make_shared<base::FakeClock>();
  std::atomic<bool> cancel{false};
  base::ProcessRequest req;
  req.argv = {"sleep", "30"};
  req.time_limit = std::chrono::milliseconds(800);
  req.clock = clock;
  req.cancel = &cancel;
  std::thread mover([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    clock->advance(std::chrono::milliseconds(800));
  });
  const auto started = std::chrono::steady_clock::now();
  auto timed_out = base::run_process(req);
  mover.join();
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.code(), base::ErrCode::timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));

  // The same request is used again without a limit, so only the cancel flag, still false here, can
  // end the program.
  req.time_limit.reset();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel = true;
  });
  auto cancelled = base::run_process(req);
  canceller.join();
  EXPECT_EQ(cancelled.code(), base::ErrCode::cancelled);

  base::ProcessRequest missing_run;
  missing_run.argv = {"no-such-program-here"};
  auto missing = base::run_process(missing_run);
  EXPECT_EQ(missing.code(), base::ErrCode::not_found);
}

TEST(Process, AProgramEndedByASignalSaysWhichAndOutputIsCappedNotBlocked) {
  auto killed = base::run_and_wait({"sh", "-c", "kill -TERM $$"});
  ASSERT_TRUE(killed.ok());
  EXPECT_EQ(killed->term_signal, SIGTERM);
  // A program ended by a signal gets 128 plus the signal number, as in a shell: 143 for SIGTERM,
  // which is 15. term_signal tells this apart from a program that exits with 143 itself.
  EXPECT_EQ(killed->status, 128 + SIGTERM);

  base::ProcessRequest big;
  big.argv = {"sh", "-c", "head -c 1000000 /dev/zero; echo done >&2"};
  // The other 999000 bytes must be dropped and not left in the pipe: once it was full, head would
  // block and the echo after it would never run.
  big.max_output = 1000;
  auto r = base::run_process(big);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out.size(), 1000u);
  EXPECT_EQ(r->err, "done\n");
  EXPECT_EQ(r->status, 0);
}

TEST(Process, StartInNewSessionLeadsItsOwnSessionInTheGivenFolder) {
  // The pid in the name keeps test runs at the same time apart. The script gets this path as $0,
  // the first argument after the text of sh -c, so the path needs no quoting inside the script. It
  // reads the session from field 6 of its stat line in /proc.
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
  ASSERT_TRUE(testsupport::eventually([&] { return std::filesystem::exists(out); }));
  std::ifstream in(out);
  int child = 0, sid = 0;
  std::string cwd, stdout_target;
  in >> child >> sid >> cwd >> stdout_target;
  EXPECT_EQ(child, *pid);
  // A process that leads a session has its own pid as the session id.
  EXPECT_EQ(sid, *pid);
  EXPECT_EQ(cwd, "/");
  EXPECT_EQ(stdout_target, "/dev/null");
  // Collects the child, so that it cannot stay a zombie which a wait for any child would still
  // find.
  int st = 0;
  ::waitpid(*pid, &st, 0);
  std::remove(out.c_str());
  EXPECT_FALSE(base::start_in_new_session({"/no/such/program"}, "/").ok());
}

TEST(Process, StreamsGoWhereTheRequestSaysAndTheEnvironmentCanGrow) {
  base::ProcessRequest req;
  req.argv = {"sh", "-c", "printf 'a\\nb'; printf 'c\\n'; echo \"$QB_PROC_A/$QB_PROC_B\" >&2"};
  // QB_PROC_B is given twice and the later value wins, so the program prints one/two.
  req.env = {{"QB_PROC_A", "one"}, {"QB_PROC_B", "x"}, {"QB_PROC_B", "two"}};
  std::string pieces;
  // The pieces may be cut anywhere, so only their sum is compared. A callback does not replace the
  // capture: out is filled as well.
  req.on_out = [&](std::string_view bytes) { pieces.append(bytes); };
  auto r = base::run_process(req);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out, "a\nbc\n");
  EXPECT_EQ(pieces, r->out);
  EXPECT_EQ(r->err, "one/two\n");

  // Nothing captured: the limits still hold while the program runs.
  auto clock = std::make_shared<base::FakeClock>();
  base::ProcessRequest quiet;
  quiet.argv = {"sleep", "30"};
  quiet.stdout_mode = base::Stdio::null;
  quiet.stderr_mode = base::Stdio::null;
  quiet.time_limit = std::chrono::milliseconds(500);
  quiet.clock = clock;
  std::thread mover([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    clock->advance(std::chrono::milliseconds(500));
  });
  auto stopped = base::run_process(quiet);
  mover.join();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.code(), base::ErrCode::timeout);

  quiet.argv = {"sh", "-c", "exit 4"};
  // The fake clock no longer moves, but without a limit the result depends on the program alone.
  quiet.time_limit.reset();
  auto ended = base::run_process(quiet);
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(ended->status, 4);
  EXPECT_EQ(ended->out, "");
}
