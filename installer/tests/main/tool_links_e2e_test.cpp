// The links to the stand-in tools (hdiutil, ditto, ...) of one sandbox, with two installer files
// of the same build started side by side: each serves its window's page (no display) and is
// booted from the test over the page's own channel, which is when a window claims the install.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/app_process.h"
#include "tests/support/eventually.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One installer file of its own, started with its page served; boot() asks it what the page asks
// first, and answers the page's call answer ({"ok": ...} or {"err": "..."}).
class ServedInstaller {
 public:
  ServedInstaller(const fs::path& root, const std::string& name, std::map<std::string, std::string> env)
      : file_(root / name / "corvantis-platform-installer"), url_file_(root / (name + "-url.txt")) {
    fs::create_directories(file_.parent_path());
    fs::copy_file(QB_INSTALLER_BINARY, file_);
    env["QB_SHELL_SERVE_URL_FILE"] = url_file_.string();
    process_.emplace(file_, env);
  }

  const fs::path& file() const { return file_; }
  int pid() const { return process_->pid(); }
  std::string output() const { return process_->output(); }

  // Waits until the page is served (the program's start-up is over).
  bool serving() {
    return testsupport::eventually(
        [&] {
          std::error_code ec;
          return fs::file_size(url_file_, ec) > 0 && !ec;
        },
        30s);
  }

  nlohmann::json boot() {
    const std::string url = testsupport::read_text(url_file_);  // http://127.0.0.1:<port>/?token=<token>
    const auto colon = url.find(':', 7), slash = url.find('/', 7), token = url.find("token=");
    const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1, slash - colon - 1)));
    const std::string host = url.substr(7, slash - 7);
    std::string cookie = url.substr(token + 6);
    while (!cookie.empty() && (cookie.back() == '\n' || cookie.back() == '\r')) cookie.pop_back();
    const auto answer = testsupport::http_exchange(
        "127.0.0.1", port,
        testsupport::build_request("POST", "/__shell/invoke", host,
                                   {{"Cookie", "qb_shell=" + cookie}, {"Origin", "http://" + host},
                                    {"Content-Type", "application/json"}},
                                   std::string(R"({"cmd":"boot","args":{}})")),
        false, 60s);
    if (!answer || answer->status != 200) return nullptr;
    return nlohmann::json::parse(answer->body, nullptr, false);
  }

  // Ends the program as closing its window does, then deletes its file (as a user removes a
  // download once it is done with it).
  void end_and_delete() {
    process_->terminate();
    EXPECT_TRUE(process_->wait_exit(30s).has_value());
    fs::remove(file_);
  }

 private:
  fs::path file_;
  fs::path url_file_;
  std::optional<testsupport::AppProcess> process_;
};

// Only the copy that holds the install points the tools at its own file, and it does so once it
// holds it: a copy that was started but refused leaves them alone, so the holder's tools do not
// vanish with the refused copy's file; a copy that gets the install later takes them over.
TEST(ToolLinks, OnlyTheCopyThatHoldsTheInstallPointsTheToolsAtItsOwnFile) {
  testsupport::TempDir root("qb-tool-links");
  const fs::path sandbox = root.path() / "sandbox";
  fs::create_directories(root.path() / "payload");
  const std::map<std::string, std::string> env = {{"CORVANTIS_SANDBOX", sandbox.string()},
                                                  {"CORVANTIS_OFFLINE", "1"},
                                                  {"CORVANTIS_PAYLOAD_DIR", (root.path() / "payload").string()},
                                                  {"HOME", (root.path() / "home").string()}};
  const fs::path tools = sandbox / "cache/Corvantis/installer/tools";
  const auto points_at = [&](const fs::path& file) {
    for (const char* tool : {"hdiutil", "ditto", "xattr", "installer", "osascript", "open"}) {
      std::error_code ec;
      if (fs::read_symlink(tools / tool, ec) != file) return ::testing::AssertionFailure() << tool << " is not " << file;
    }
    return ::testing::AssertionSuccess();
  };

  // Both started before either claims the install.
  ServedInstaller first(root.path(), "first", env);
  ASSERT_TRUE(first.serving()) << first.output();
  ServedInstaller second(root.path(), "second", env);
  ASSERT_TRUE(second.serving()) << second.output();

  const nlohmann::json booted = first.boot();
  ASSERT_TRUE(booted.contains("ok")) << booted.dump() << first.output();
  const nlohmann::json refused = second.boot();
  EXPECT_EQ(refused, (nlohmann::json{{"err", "Another Quellbrook Setup is running (process " +
                                                 std::to_string(first.pid()) +
                                                 "); wait for it to finish or close it."}}));
  EXPECT_TRUE(points_at(first.file()));

  // The holder ends and its file goes; the copy that boots now holds the install and its tools.
  first.end_and_delete();
  const nlohmann::json now = second.boot();
  ASSERT_TRUE(now.contains("ok")) << now.dump() << second.output();
  EXPECT_TRUE(points_at(second.file()));
}

}  // namespace
