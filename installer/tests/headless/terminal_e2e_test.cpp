// The terminal installer as a user runs it: the test build of the installer (its compiled-in
// manifest has a required app and optional packs, all downloaded) against a loopback feed. The
// live table is watched in a real terminal: tmux on a private socket, read with capture-pane.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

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

  bool start(const std::map<std::string, std::string>& env, const std::vector<std::string>& argv) {
    std::vector<std::string> args{"-f", "/dev/null", "new-session", "-d", "-x", "120", "-y", "40", "-s", "t"};
    for (const auto& [k, v] : env) {
      args.push_back("-e");
      args.push_back(k + "=" + v);
    }
    // The shell survives the Ctrl-C sent to the program (a trap, which the program does not
    // inherit) so that it can tell the exit status.
    std::string line = "trap : INT; ";
    for (const auto& a : argv) line += "'" + a + "' ";
    args.push_back(line + "; echo EXIT=$?; exec sleep 600");
    return tmux(args);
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

}  // namespace
}  // namespace installer
