// With a display, a fatal start-up error is shown in a critical alert that waits for the user.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/proc/process.h"
#include "tests/support/app_process.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"

namespace {

// A private X server; the display it chose, or nothing when Xvfb is missing.
class Xvfb {
 public:
  // The pipe carries the display number that Xvfb picks: the child writes it to the inherited end,
  // and the constructor blocks until a newline or end of file. If Xvfb is absent, cannot be
  // executed or dies early, display_ stays empty and the tests skip on that.
  Xvfb() {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) return;
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      // The pipe is made without close-on-exec, so the descriptor survives execl and its number
      // can be handed to -displayfd.
      const std::string fd = std::to_string(fds[1]);
      ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "1024x768x24",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // This process has closed its own write end, so the read below also ends when the child exits
    // without writing; with that end open it would wait forever.
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    // For example, the bytes "99\n" give the display ":99".
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() {
    // Without a child pid_ is still -1, and kill(-1) would signal every process this user may
    // signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// xwininfo prints window names in quotes, so matching the quotes too accepts the whole title and
// not a longer one that contains it. A failed xwininfo run counts as not shown, and the callers
// poll again.
bool window_titled(const std::string& display, const std::string& title) {
  auto r = base::run_and_wait({"xwininfo", "-display", display, "-root", "-tree"});
  return r && r->out.find("\"" + title + "\"") != std::string::npos;
}

}  // namespace

TEST(FatalAlert, WaitsForTheUserWhenADisplayIsThere) {
  if (::access("/usr/bin/xwininfo", X_OK) != 0) GTEST_SKIP() << "xwininfo is not installed";
  Xvfb x;
  if (x.display().empty()) GTEST_SKIP() << "Xvfb is not available";
  testsupport::TempDir home("qb-alert-home");
  // Nothing creates this folder, so the start fails on the web bundle while the display is usable.
  const std::string missing = (home.path() / "no-web").string();
  testsupport::AppProcess app(testsupport::app_binary(), {{"HOME", home.path().string()},
                                                          {"QB_MAC_WEB_ROOT", missing},
                                                          {"QB_MAC_RUNTIME_PORT", std::to_string(testsupport::free_port())},
                                                          {"DISPLAY", x.display()},
                                                          {"WAYLAND_DISPLAY", ""}});
  ASSERT_TRUE(app.wait_for_output("fatal: web bundle missing (" + missing + ")")) << app.output();
  bool shown = false;
  // The log line may come before the window is up, so the tree is polled 200 times with 50 ms
  // pauses, at least 10 s before giving up.
  for (int i = 0; i < 200 && !shown; ++i) {
    shown = window_titled(x.display(), "Quellbrook could not start");
    if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(shown);
  // The alert keeps the process waiting for the user.
  EXPECT_EQ(app.wait_exit(std::chrono::milliseconds(0)), std::nullopt) << app.output();
  app.kill();
}

TEST(FatalAlert, WebEngineFloorAsksUnlessInSelfTest) {
  if (::access("/usr/bin/xwininfo", X_OK) != 0) GTEST_SKIP() << "xwininfo is not installed";
  Xvfb x;
  if (x.display().empty()) GTEST_SKIP() << "Xvfb is not available";
  testsupport::TempDir home("qb-alert-home");
  // Kept in a variable because the second start uses the same environment with one entry added:
  // the display is still named there, so the self-test flag alone makes the difference.
  std::map<std::string, std::string> env = {{"HOME", home.path().string()},
                                            {"QB_MAC_SIMULATE_WEBKIT", "612.1.15"},
                                            {"QB_MAC_RUNTIME_PORT", std::to_string(testsupport::free_port())},
                                            {"DISPLAY", x.display()},
                                            {"WAYLAND_DISPLAY", ""}};
  {
    // This process is killed and out of scope before the second start, which takes the same HOME
    // and runtime port.
    testsupport::AppProcess app(testsupport::app_binary(), env);
    ASSERT_TRUE(app.wait_for_output("fatal: WebKit 612.1.15")) << app.output();
    bool shown = false;
    for (int i = 0; i < 200 && !shown; ++i) {
      shown = window_titled(x.display(), "Quellbrook needs a newer Safari");
      if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(shown);
    EXPECT_EQ(app.wait_exit(std::chrono::milliseconds(0)), std::nullopt);
    app.kill();
  }
  // In self-test mode nobody is there to answer: no alert, status 1 at once.
  env["QB_MAC_SELFTEST"] = "1";
  testsupport::AppProcess app(testsupport::app_binary(), env);
  EXPECT_EQ(app.wait_exit(), 1) << app.output();
  EXPECT_NE(app.output().find("fatal: WebKit 612.1.15 (Safari 15.0\u201315.3)"), std::string::npos);
}

// Only a start with no display named runs without a window: a display that is named but cannot be
// opened is a failed start, said in the log and with status 1.
TEST(FatalAlert, ANamedDisplayThatCannotBeOpenedEndsTheStart) {
  // Picks a number that has no X socket, so there is no server behind it: with X77 and X78 present
  // the display is ":79".
  int number = 77;
  while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number))) ++number;
  const std::string display = ":" + std::to_string(number);
  testsupport::TempDir home("qb-alert-home");
  testsupport::AppProcess app(testsupport::app_binary(), {{"HOME", home.path().string()},
                                                          {"QB_MAC_RUNTIME_PORT", std::to_string(testsupport::free_port())},
                                                          {"DISPLAY", display},
                                                          {"WAYLAND_DISPLAY", ""}});
  EXPECT_EQ(app.wait_exit(), 1) << app.output();
  EXPECT_NE(app.output().find("fatal: web-view shell: cannot open the display " + display), std::string::npos)
      << app.output();
}
