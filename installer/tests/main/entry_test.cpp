#include "installer/src/main/entry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/proc/process.h"
#include "installer/src/manifest/embedded_manifest.h"
#include "tests/support/temp_dir.h"

namespace installer {
namespace {

using Args = std::vector<std::string>;

TEST(ModeDispatch, FlagsMatchExactlyAnywhereAndTheFixedOrderDecides) {
  struct Case {
    Args args;
    Mode mode;
    std::string task_file;
  } cases[] = {
      {{"prog"}, Mode::window, ""},
      {{"prog", "--version"}, Mode::version, ""},
      {{"prog", "--help"}, Mode::help, ""},
      {{"prog", "--yes", "-h"}, Mode::help, ""},
      {{"prog", "--headless"}, Mode::terminal, ""},
      {{"prog", "--list"}, Mode::terminal, ""},
      {{"prog", "--headless", "--version"}, Mode::version, ""},
      {{"prog", "--list", "--elevated-serve"}, Mode::elevated_serve, ""},
      {{"prog", "--elevated-task", "/tmp/t.json"}, Mode::elevated_task, "/tmp/t.json"},
      {{"prog", "--elevated-task=/tmp/a", "--elevated-task", "/tmp/b"}, Mode::elevated_task, "/tmp/a"},
      {{"prog", "--elevated-task="}, Mode::elevated_task, ""},
      {{"prog", "--elevated-task"}, Mode::window, ""},  // no value: not this mode
      {{"prog", "--elevated-task", "--version"}, Mode::elevated_task, "--version"},
      {{"prog", "--version=1"}, Mode::window, ""},
      {{"prog", "--VERSION"}, Mode::window, ""},
      {{"--help"}, Mode::help, ""},  // the program name is looked at too
  };
  for (const auto& c : cases) {
    const ModeChoice got = choose_mode(c.args);
    std::string row;
    for (const auto& a : c.args) row += a + " ";
    EXPECT_EQ(got.mode, c.mode) << row;
    EXPECT_EQ(got.task_file, c.task_file) << row;
  }
}

TEST(ModeDispatch, FlagValuesTakeTheNextArgumentOrTheRestAfterTheEqualsSign) {
  EXPECT_EQ(flag_values({"prog", "--with", "--yes"}, "--with"), Args{"--yes"});
  EXPECT_EQ(flag_values({"prog", "--with=x", "--with", "y"}, "--with"), (Args{"x", "y"}));
  EXPECT_EQ(flag_values({"prog", "--with"}, "--with"), Args{});
  EXPECT_EQ(flag_values({"prog", "--without", "a"}, "--with"), Args{});
  EXPECT_EQ(flag_values({"prog", "--with="}, "--with"), Args{""});
  EXPECT_TRUE(has_flag({"prog", "--yes"}, "--yes"));
  EXPECT_FALSE(has_flag({"prog", "--yes=1"}, "--yes"));
}

TEST(ModeDispatch, VersionAndHelpPrintTheirExactTexts) {
  std::ostringstream out, err;
  EXPECT_EQ(installer_main({"prog", "--version"}, out, err), 0);
  EXPECT_EQ(out.str(), "corvantis-platform-installer 1.0.0 (mac-m1)\n");

  std::ostringstream help;
  EXPECT_EQ(installer_main({"prog", "-h"}, help, err), 0);
  const std::string want =
      "Corvantis platform installer\n"
      "\n"
      "  (no flags)            open the installer window\n"
      "  --headless            install from the terminal (automatic over SSH)\n"
      "  --yes                 accept the recommended selection without asking\n"
      "  --with a,b            add components by id\n"
      "  --without a,b         drop optional components by id\n"
      "  --models-dir DIR      where model packs go\n"
      "  --key provider=value  store a provider key (anthropic, openai, google, openrouter, xai, opencode-go)\n"
      "  --mission \"text\"      queue your first night as soon as the runtime is up\n"
      "  --mission-window W    quiet (tonight, default) or now\n"
      "  --no-launch           don't open the app at the end\n"
      "  --list                show components and exit\n"
      "  --version\n";
  EXPECT_EQ(help.str(), want);
  EXPECT_TRUE(err.str().empty());
}

TEST(WindowTitle, TheBrandsInstallerNameElseThePlatformsName) {
  EXPECT_EQ(window_title(load_embedded_manifest()), "Quellbrook Setup");
  Manifest m;
  m.platform.name = "Quellbrook for M1–M4";
  m.brand = nlohmann::json{{"installerName", 7}};
  EXPECT_EQ(window_title(m), "Quellbrook for M1–M4 Installer");
  m.brand = nullptr;
  EXPECT_EQ(window_title(m), "Quellbrook for M1–M4 Installer");
  m.brand = nlohmann::json{{"installerName", ""}};
  EXPECT_EQ(window_title(m), "");
}

TEST(InstallerExecutable, AnswersFromTheCommandLine) {
  auto version = base::run_and_wait({QB_INSTALLER_BINARY, "--version"});
  ASSERT_TRUE(version.ok()) << version.error();
  EXPECT_EQ(version->status, 0);
  EXPECT_EQ(version->out, "corvantis-platform-installer 1.0.0 (mac-m1)\n");
}

TEST(InstallerExecutable, UnderAToolsNameItIsThatToolsStandIn) {
  testsupport::TempDir dir("qb-stand-in");
  std::filesystem::create_symlink(QB_INSTALLER_BINARY, dir.path() / "xattr");
  testsupport::write_text(dir.path() / "App.dmg", "x");
  auto xattr = base::run_and_wait({(dir.path() / "xattr").string(), "-d", "com.apple.quarantine",
                                   (dir.path() / "App.dmg").string()});
  ASSERT_TRUE(xattr.ok());
  EXPECT_EQ(xattr->status, 0) << xattr->err;
  EXPECT_EQ(xattr->out, "");
}

}  // namespace
}  // namespace installer
