// The installer as users get it: one file. The release copy, alone in an empty folder, opens its
// window under the virtual X display (xvfb-run); the modes without a window never load GTK or
// WebKitGTK, as the dynamic loader and the process's own mappings tell.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/x11_window.h"
#include "tests/support/app_process.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace x11 = testsupport::x11;
using namespace std::chrono_literals;
using testsupport::AppProcess;

const fs::path kReleaseInstaller = QB_RELEASE_INSTALLER;
const fs::path kBuiltInstaller = QB_BUILT_INSTALLER;

// Libraries a windowless mode must not load.
const char* const kWindowLibraries[] = {"libgtk-3.so", "libwebkit2gtk-4.1.so", "libjavascriptcoregtk", "qb-shell-gtk"};

std::vector<std::string> window_libraries_in(const std::string& text) {
  std::vector<std::string> found;
  for (const char* lib : kWindowLibraries) {
    if (text.find(lib) != std::string::npos) found.emplace_back(lib);
  }
  return found;
}

std::string maps_of(int pid) { return testsupport::read_text("/proc/" + std::to_string(pid) + "/maps"); }

// Everything the dynamic loader wrote about the files it loaded (LD_DEBUG=files) into `dir`.
std::string loader_record(const fs::path& dir) {
  std::string all;
  for (const auto& e : fs::directory_iterator(dir)) all += testsupport::read_text(e.path());
  return all;
}

// Waits until the installer's window titled "Quellbrook Setup" shows its page (the event loop
// runs then); its picture.
std::optional<x11::Picture> page_shown(const AppProcess& installer) {
  auto seen = x11::watch_first_paint("Quellbrook Setup");
  if (!seen.page) ADD_FAILURE() << "the window shows no page\n" << installer.output();
  return seen.page;
}

// An empty folder holding only the release installer, and a sandbox beside it.
class OneFile : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(alone_);
    fs::copy_file(kReleaseInstaller, exe_);
    fs::permissions(exe_, fs::perms::owner_all);
  }

  std::map<std::string, std::string> env() const {
    return {{"HOME", (root_.path() / "home").string()},
            {"CORVANTIS_SANDBOX", (root_.path() / "sandbox").string()},
            {"CORVANTIS_OFFLINE", "1"},
            {"TMPDIR", root_.path().string()}};
  }

  testsupport::TempDir root_{"qb-one-file"};
  const fs::path alone_ = root_.path() / "Downloads";
  const fs::path exe_ = alone_ / "corvantis-platform-installer";
};

TEST_F(OneFile, TheReleaseCopyAloneInAFolderOpensItsWindow) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  ASSERT_EQ(std::distance(fs::directory_iterator(alone_), fs::directory_iterator()), 1);
  auto e = env();
  e["DISPLAY"] = std::getenv("DISPLAY");
  AppProcess installer(exe_, e);
  // From its first paint on, the window is the page's dark background, never the theme's grey.
  const auto seen = x11::watch_first_paint("Quellbrook Setup");
  const auto& shot = seen.page;
  ASSERT_TRUE(shot) << installer.output();
  EXPECT_EQ(seen.light_before_page, 0) << "of " << seen.before_page << " pictures before the page";
  EXPECT_TRUE(x11::save_png(*shot, "installer_window_one_file.png"));
  EXPECT_EQ(shot->width, 1180);
  EXPECT_EQ(shot->height, 720);

  // The backend came from inside the executable, and nothing was written beside it.
  const std::string maps = maps_of(installer.pid());
  EXPECT_NE(maps.find("libwebkit2gtk-4.1.so"), std::string::npos);
  EXPECT_NE(maps.find("/memfd:qb-shell-gtk.so"), std::string::npos) << maps;
  EXPECT_EQ(std::distance(fs::directory_iterator(alone_), fs::directory_iterator()), 1);

  installer.terminate();
  EXPECT_EQ(installer.wait_exit(20s), 0) << installer.output();
}

// A windowless mode while it runs: the helper in serve mode waits for tasks on its input.
TEST_F(OneFile, TheAdministratorHelperWaitingForTasksHasNoWindowLibrariesMapped) {
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execl(exe_.c_str(), exe_.c_str(), "--elevated-serve", static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  std::string ready;
  char c;
  while (ready.find('\n') == std::string::npos && ::read(out[0], &c, 1) == 1) ready += c;
  EXPECT_EQ(ready, "{\"ready\":true}\n");
  const std::string maps = maps_of(pid);
  EXPECT_NE(maps.find("corvantis-platform-installer"), std::string::npos);
  EXPECT_EQ(window_libraries_in(maps), std::vector<std::string>{}) << maps;
  ::close(in[1]);  // end of input ends the helper
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(out[0]);
}

// Every windowless mode, start to end, as the dynamic loader records what it loaded; the window
// mode beside them shows that the record names the window's libraries when they are loaded.
TEST_F(OneFile, WindowlessModesNeverLoadGtkOrWebKit) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  const fs::path task = root_.path() / "task.json";
  testsupport::write_text(task, "{\"ops\":[]}");
  struct Case {
    std::vector<std::string> args;
    bool window;
  } cases[] = {
      {{"--version"}, false},
      {{"--help"}, false},
      {{"--list"}, false},
      {{"--headless", "--yes", "--no-launch"}, false},
      {{"--elevated-serve"}, false},
      {{"--elevated-task", task.string()}, false},
      {{}, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string label = c.args.empty() ? "(window)" : c.args.front();
    const fs::path record = root_.path() / ("loader-" + std::to_string(n++));
    fs::create_directories(record);
    auto e = env();
    e["LD_DEBUG"] = "files";
    e["LD_DEBUG_OUTPUT"] = (record / "ld").string();
    // A display is there for every mode: none of them may use it but the window.
    e["DISPLAY"] = std::getenv("DISPLAY");
    AppProcess p(exe_, e, c.args);
    if (c.window) {
      ASSERT_TRUE(page_shown(p));
      p.terminate();
    }
    ASSERT_TRUE(p.wait_exit(120s).has_value()) << label << ": " << p.output();
    const auto loaded = window_libraries_in(loader_record(record));
    if (c.window) {
      EXPECT_FALSE(loaded.empty()) << label;
    } else {
      EXPECT_EQ(loaded, std::vector<std::string>{}) << label;
    }
  }
}

// The build tree's installer opens its window too: nothing of the bundle is looked for.
TEST(OneFileBuilt, TheBuiltInstallerOpensItsWindowFromTheBuildTree) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  testsupport::TempDir root{"qb-one-file-built"};
  AppProcess installer(kBuiltInstaller, {{"HOME", (root.path() / "home").string()},
                                         {"CORVANTIS_SANDBOX", (root.path() / "sandbox").string()},
                                         {"CORVANTIS_OFFLINE", "1"},
                                         {"DISPLAY", std::getenv("DISPLAY")}});
  ASSERT_TRUE(page_shown(installer));
  installer.terminate();
  EXPECT_EQ(installer.wait_exit(20s), 0) << installer.output();
}

}  // namespace
