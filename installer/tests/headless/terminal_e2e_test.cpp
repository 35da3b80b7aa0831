// The terminal installer as a user runs it: the test build of the installer (its compiled-in
// manifest has a required app and optional packs, all downloaded) against a loopback feed. The
// live table is watched in a real terminal: tmux on a private socket, read with capture-pane.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "base/proc/process.h"
#include "installer/tests/support/download_server.h"
#include "tests/support/app_process.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace installer {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The bytes the test manifest's SHA-256 values were made from.
std::string file_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) % 256);
  return s;
}

std::uintmax_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

std::size_t count(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// A tmux server of the test's own (its socket in the test's folder), with one window of 120 x 40
// running one command; the pane stays after the command ends.
class Tmux {
 public:
  explicit Tmux(fs::path socket) : socket_(std::move(socket)) {}
  ~Tmux() { (void)tmux({"kill-server"}); }

  // The exit status is shown in the pane ("EXIT=n") and, when `exit_file` is given, written
  // there first (a pane that is gone shows nothing).
  bool start(const std::map<std::string, std::string>& env, const std::vector<std::string>& argv,
             const std::optional<fs::path>& exit_file = std::nullopt) {
    std::vector<std::string> args{"-f", "/dev/null", "new-session", "-d", "-x", "120", "-y", "40", "-s", "t"};
    for (const auto& [k, v] : env) {
      args.push_back("-e");
      args.push_back(k + "=" + v);
    }
    // The shells survive the Ctrl-C sent to the program (traps, which the program does not
    // inherit) so that they can tell the exit status. The outer one leads the terminal's session
    // and ends when the terminal closes, as a login shell does; the kernel then hangs up the
    // programs in the foreground, the program and the subshell that waits for it.
    std::string line = "trap : INT; ( trap : INT HUP; ";
    for (const auto& a : argv) line += "'" + a + "' ";
    line += "; s=$?; ";
    if (exit_file) line += "echo $s > '" + exit_file->string() + "'; ";
    args.push_back(line + "echo EXIT=$s ); exec sleep 600");
    return tmux(args);
  }
  // The terminal closes, as when its window is closed: the programs in it are hung up.
  bool close() { return tmux({"kill-server"}); }
  // The process of the program `exe` running in the pane (under its shells), or 0.
  int program_pid(const fs::path& exe) {
    auto shown = base::run_and_wait({"tmux", "-S", socket_.string(), "display-message", "-p", "-t", "t", "#{pane_pid}"});
    if (!shown.ok() || shown->status != 0) return 0;
    std::map<int, int> parent;  // every process's parent
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
      std::istringstream rest(line.substr(line.rfind(')') + 2));
      char state;
      int ppid = 0;
      rest >> state >> ppid;
      parent[std::stoi(name)] = ppid;
    }
    const int shell = std::stoi(shown->out);
    for (const auto& [pid, ppid] : parent) {
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) != exe) continue;
      for (int up = ppid; up > 1; up = parent.count(up) ? parent[up] : 0) {
        if (up == shell) return pid;
      }
    }
    return 0;
  }
  std::string pane() {
    auto r = base::run_and_wait({"tmux", "-S", socket_.string(), "capture-pane", "-p", "-t", "t"});
    return r.ok() ? r->out : std::string();
  }
  bool send_keys(const std::string& keys) { return tmux({"send-keys", "-t", "t", keys}); }

 private:
  bool tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-S", socket_.string()});
    auto r = base::run_and_wait(args);
    return r.ok() && r->status == 0;
  }
  fs::path socket_;
};

class TerminalInstaller : public ::testing::Test {
 protected:
  TerminalInstaller() {
    server.put("/M1+/app.bin", installertest::ServedFile{.body = file_bytes(2'000'000)});
    server.put("/M1+/pack.bin", installertest::ServedFile{.body = file_bytes(3'000'000), .rate = 64 * 1024});
    server.put("/M1+/extra.bin", installertest::ServedFile{.body = file_bytes(1'000'000)});
    fs::create_directories(sandbox / "home");
    fs::create_directories(root.path() / "tmp");
    env = {{"CORVANTIS_SANDBOX", sandbox.string()},
           {"CORVANTIS_INSTALLERS_URL", server.url("/")},
           {"HOME", (sandbox / "home").string()},
           {"TMPDIR", (root.path() / "tmp").string()}};
  }

  fs::path downloaded(const std::string& file) const { return sandbox / "cache/Corvantis/installer/M1+" / file; }
  // The process that holds the sandbox's install lock, as its lock file names it.
  std::string lock_holder() const {
    std::error_code ec;
    if (!fs::exists(sandbox / "cache/Corvantis/installer/install.lock", ec)) return "";
    std::string text = testsupport::read_text(sandbox / "cache/Corvantis/installer/install.lock");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  // A copy of the test installer with `tail` appended (an overlay trailer, sound or not).
  fs::path installer_with(const std::string& tail) const {
    const fs::path exe = root.path() / "corvantis-platform-installer";
    fs::copy_file(QB_TEST_INSTALLER, exe, fs::copy_options::overwrite_existing);
    std::ofstream(exe, std::ios::binary | std::ios::app) << tail;
    return exe;
  }

  installertest::DownloadServer server;
  testsupport::TempDir root{"qb-terminal"};
  fs::path sandbox = root.path() / "sandbox";
  std::map<std::string, std::string> env;
};

TEST_F(TerminalInstaller, ListingOfflineAsksTheFeedNothing) {
  auto listing_env = env;
  listing_env["CORVANTIS_OFFLINE"] = "1";
  testsupport::AppProcess list(QB_TEST_INSTALLER, listing_env, {"--list"});
  ASSERT_EQ(list.wait_exit(60s), 0) << list.output();
  const std::string out = list.output();
  EXPECT_NE(out.find("\n  app                    required     2 MB download      Quellbrook Test\n"
                     "  pack                   recommended  3 MB download      Model pack\n"
                     "  extra                  optional     1 MB download      Extra tools\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(server.requests().empty());
}

// The live table in a terminal, Ctrl-C during a download, then a rerun that resumes the partial
// file and reuses what was finished, and a third run that fetches nothing.
TEST_F(TerminalInstaller, LiveTableThenCtrlCThenARerunThatResumes) {
  Tmux tmux(root.path() / "tmux.sock");
  ASSERT_TRUE(tmux.start(env, {QB_TEST_INSTALLER, "--headless", "--yes"}));
  std::string pane;
  const bool fetching = testsupport::eventually(
      [&] {
        pane = tmux.pane();
        return std::regex_search(pane, std::regex("Model pack +[█░]+ +[0-9]+%  +[0-9.]+ MB/s")) &&
               std::regex_search(pane, std::regex("Quellbrook Test +(█)+  100%")) && size_or_zero(downloaded("pack.bin.part")) > 0;
      },
      90s);
  ASSERT_TRUE(fetching) << pane;
  // Redrawn in place: one table on the screen, however many cycles have passed.
  EXPECT_EQ(count(pane, "Model pack"), 1u) << pane;
  EXPECT_EQ(count(pane, "Quellbrook Test"), 1u) << pane;
  EXPECT_EQ(pane.find("Extra tools"), std::string::npos) << pane;

  ASSERT_TRUE(tmux.send_keys("C-c"));
  ASSERT_TRUE(testsupport::eventually([&] { return (pane = tmux.pane()).find("EXIT=") != std::string::npos; }, 60s))
      << pane;
  EXPECT_NE(pane.find("  Stopped — rerun to resume; downloaded parts are kept.\nEXIT=130"), std::string::npos) << pane;
  const auto kept = size_or_zero(downloaded("pack.bin.part"));
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, 3'000'000u);
  EXPECT_TRUE(fs::exists(downloaded("app.bin")));

  server.update("/M1+/pack.bin", [](installertest::ServedFile& f) { f.rate = 0; });
  const auto app_requests = server.log("/M1+/app.bin").size();
  testsupport::AppProcess rerun(QB_TEST_INSTALLER, env, {"--headless", "--yes", "--no-launch"});
  ASSERT_EQ(rerun.wait_exit(90s), 0) << rerun.output();
  const std::string out = rerun.output();
  EXPECT_EQ(out.find("\x1b"), std::string::npos) << out;  // not a terminal: no table
  EXPECT_NE(out.find("\n  Ready in "), std::string::npos) << out;
  EXPECT_EQ(server.log("/M1+/app.bin").size(), app_requests);  // finished parts are reused
  bool resumed = false;
  for (const auto& line : server.log("/M1+/pack.bin")) {
    std::smatch m;
    if (std::regex_search(line, m, std::regex("^GET /M1\\+/pack.bin bytes=([0-9]+)-")) && std::stoull(m[1]) > 0)
      resumed = true;
  }
  EXPECT_TRUE(resumed) << testing::PrintToString(server.log("/M1+/pack.bin"));
  EXPECT_EQ(size_or_zero(downloaded("pack.bin")), 3'000'000u);

  auto file_requests = [&] {
    return server.log("/M1+/app.bin").size() + server.log("/M1+/pack.bin").size() + server.log("/M1+/extra.bin").size();
  };
  const auto before = file_requests();
  testsupport::AppProcess again(QB_TEST_INSTALLER, env, {"--headless", "--yes"});
  ASSERT_EQ(again.wait_exit(60s), 0) << again.output();
  EXPECT_EQ(file_requests(), before) << "a finished install fetches nothing again";
  // This manifest's app is nowhere to be found: the terminal says why nothing was opened
  // ("Couldn't find the installed app to launch").
  EXPECT_NE(again.output().find("\n  ! launch: "), std::string::npos) << again.output();
}

// One install at a time per sandbox: a second copy stops at once and names the first, which goes
// on to the end undisturbed; --list is not held up.
TEST_F(TerminalInstaller, ASecondCopyStopsAtOnceAndTheFirstFinishesUndisturbed) {
  server.update("/M1+/pack.bin", [](installertest::ServedFile& f) { f.rate = 256 * 1024; });
  testsupport::AppProcess first(QB_TEST_INSTALLER, env, {"--headless", "--yes", "--no-launch"});
  ASSERT_TRUE(testsupport::eventually([&] { return size_or_zero(downloaded("pack.bin.part")) > 0; }, 60s))
      << first.output();
  EXPECT_EQ(lock_holder(), std::to_string(first.pid()));

  const auto asked = server.requests().size();
  // The second copy is another installer file: the first one's tools must keep running its own.
  const fs::path tools = sandbox / "cache/Corvantis/installer/tools";
  const fs::path first_file = fs::read_symlink(tools / "hdiutil");
  const fs::path other = root.path() / "other" / "corvantis-platform-installer";
  fs::create_directories(other.parent_path());
  fs::copy_file(QB_TEST_INSTALLER, other);
  testsupport::AppProcess second(other.string(), env, {"--headless", "--yes", "--no-launch"});
  ASSERT_EQ(second.wait_exit(30s), 1) << second.output();
  EXPECT_NE(second.output().find("  Another Quellbrook Setup is running (process " + std::to_string(first.pid()) +
                                 "); wait for it to finish or close it.\n"),
            std::string::npos)
      << second.output();
  EXPECT_EQ(second.output().find("Ready"), std::string::npos) << second.output();
  for (const char* tool : {"hdiutil", "ditto", "open"}) EXPECT_EQ(fs::read_symlink(tools / tool), first_file) << tool;
  testsupport::AppProcess list(QB_TEST_INSTALLER, env, {"--list"});
  EXPECT_EQ(list.wait_exit(30s), 0) << list.output();
  EXPECT_EQ(server.requests().size() - asked, 1u) << "only the listing's look at the feed";

  ASSERT_EQ(first.wait_exit(90s), 0) << first.output();
  EXPECT_NE(first.output().find("\n  Ready in "), std::string::npos) << first.output();
  EXPECT_EQ(size_or_zero(downloaded("pack.bin")), 3'000'000u);
  EXPECT_FALSE(fs::exists(downloaded("pack.bin.part")));
}

// A copy killed outright (kill -9) holds nothing any more: the next one runs and resumes.
TEST_F(TerminalInstaller, ACopyKilledOutrightLeavesNoLockBehind) {
  testsupport::AppProcess first(QB_TEST_INSTALLER, env, {"--headless", "--yes", "--no-launch"});
  ASSERT_TRUE(testsupport::eventually([&] { return size_or_zero(downloaded("pack.bin.part")) > 0; }, 60s))
      << first.output();
  first.kill();
  server.update("/M1+/pack.bin", [](installertest::ServedFile& f) { f.rate = 0; });
  testsupport::AppProcess next(QB_TEST_INSTALLER, env, {"--headless", "--yes", "--no-launch"});
  ASSERT_EQ(next.wait_exit(90s), 0) << next.output();
  EXPECT_NE(next.output().find("\n  Ready in "), std::string::npos) << next.output();
  EXPECT_EQ(lock_holder(), std::to_string(next.pid()));
}

// A hang-up (the terminal closed, the connection dropped) stops the install as Ctrl-C does: one
// line where it can still be read, the partial file kept, exit status 130.
TEST_F(TerminalInstaller, AHangUpStopsTheInstallAsCtrlCDoes) {
  {
    Tmux tmux(root.path() / "tmux.sock");
    ASSERT_TRUE(tmux.start(env, {QB_TEST_INSTALLER, "--headless", "--yes"}));
    std::string pane;
    ASSERT_TRUE(testsupport::eventually(
        [&] {
          pane = tmux.pane();
          return pane.find("Model pack") != std::string::npos && size_or_zero(downloaded("pack.bin.part")) > 0;
        },
        90s))
        << pane;
    const int installer = tmux.program_pid(fs::canonical(QB_TEST_INSTALLER));
    ASSERT_GT(installer, 0);
    ASSERT_EQ(::kill(installer, SIGHUP), 0);
    ASSERT_TRUE(testsupport::eventually([&] { return (pane = tmux.pane()).find("EXIT=") != std::string::npos; }, 60s))
        << pane;
    EXPECT_NE(pane.find("  Stopped — rerun to resume; downloaded parts are kept.\nEXIT=130"), std::string::npos) << pane;
    EXPECT_EQ(count(pane, "Stopped"), 1u) << pane;
  }
  const auto kept = size_or_zero(downloaded("pack.bin.part"));
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, 3'000'000u);

  // The terminal itself closes under a rerun.
  const fs::path exit_file = root.path() / "exit-status";
  Tmux tmux(root.path() / "tmux2.sock");
  ASSERT_TRUE(tmux.start(env, {QB_TEST_INSTALLER, "--headless", "--yes"}, exit_file));
  std::string pane;
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        pane = tmux.pane();
        return std::regex_search(pane, std::regex("Model pack +[█░]+ +[0-9]+%  +[0-9.]+ MB/s"));
      },
      90s))
      << pane;
  ASSERT_TRUE(tmux.close());
  ASSERT_TRUE(testsupport::eventually([&] { return size_or_zero(exit_file) > 0; }, 60s));
  EXPECT_EQ(testsupport::read_text(exit_file), "130\n");
  EXPECT_GE(size_or_zero(downloaded("pack.bin.part")), kept);
  EXPECT_LT(size_or_zero(downloaded("pack.bin.part")), 3'000'000u);
}

// A live manifest that is refused, for whatever reason, is said at once in one line, before the
// machine line, and the install goes on with the built-in one.
TEST_F(TerminalInstaller, ARefusedLiveManifestIsSaidAtOnceInOneLine) {
  server.update("/M1+/pack.bin", [](installertest::ServedFile& f) { f.rate = 0; });
  struct Case {
    std::string body;
    std::string why;
  } cases[] = {
      {"<html>the feed is down</html>", "it is not a manifest: expected value at line 1 column 1"},
      {R"({"schema": 1, "release": "x", "platform": {"id": "mac-m5", "name": "Q", "os": "macos", "channel": "M5+"},)"
       R"( "remote": {"base": "https://feed.example/"}, "components": []})",
       "it is for platform \"mac-m5\", not \"mac-m1\""},
  };
  for (const auto& c : cases) {
    server.put("/M1+/manifest.json", installertest::ServedFile{.body = c.body});
    testsupport::AppProcess run(QB_TEST_INSTALLER, env, {"--headless", "--yes", "--no-launch"});
    ASSERT_EQ(run.wait_exit(90s), 0) << run.output();
    const std::string out = run.output();
    const std::string line = "\n  ! Live manifest refused: " + c.why + "; the built-in manifest stays\n";
    const auto at = out.find(line);
    EXPECT_NE(at, std::string::npos) << out;
    EXPECT_LT(at, out.find(" cores · ")) << "before the machine line: " << out;
    EXPECT_EQ(count(out, "Live manifest refused"), 1u) << out;
    fs::remove_all(sandbox / "cache");
  }
}

// An installer file whose overlay trailer is there but cannot be read: offline it ends at once
// and asks for a fresh download (nothing could stand in for what it carries); online it says so
// and installs from the feed. A file without any trailer is a plain installer, as the others here.
TEST_F(TerminalInstaller, ADamagedInstallerFileEndsAtOnceOfflineAndSaysSoOnline) {
  server.update("/M1+/pack.bin", [](installertest::ServedFile& f) { f.rate = 0; });
  const fs::path exe = installer_with("[{" + std::string("\x02\0\0\0\0\0\0\0", 8) + "CRVNSPLD");
  const std::string said =
      "the installer file is damaged (its index: EOF while parsing an object at line 1 column 3); download it again";

  auto offline = env;
  offline["CORVANTIS_OFFLINE"] = "1";
  testsupport::AppProcess stopped(exe, offline, {"--headless", "--yes", "--no-launch"});
  ASSERT_EQ(stopped.wait_exit(30s), 1) << stopped.output();
  EXPECT_NE(stopped.output().find("\n  " + said + "\n"), std::string::npos) << stopped.output();
  EXPECT_TRUE(server.requests().empty()) << "not one try against the feed";

  testsupport::AppProcess online(exe, env, {"--headless", "--yes", "--no-launch"});
  ASSERT_EQ(online.wait_exit(90s), 0) << online.output();
  EXPECT_NE(online.output().find("\n  ! " + said + "\n"), std::string::npos) << online.output();
  EXPECT_EQ(size_or_zero(downloaded("pack.bin")), 3'000'000u);
}

}  // namespace
}  // namespace installer
