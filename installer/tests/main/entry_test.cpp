/*
 * Covers the way from a command line to what the installer does: choosing a mode, reading flag
 * values, printing the version and help, and naming the window. Most tests call these functions in
 * process with argument lists and string streams. The last two start the built executable, once
 * with a flag and once under another program's name. The help text is also held against the
 * embedded manifest, so the two cannot drift apart unnoticed.
 */
#include "installer/src/main/entry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

#include "base/proc/process.h"
#include "installer/src/manifest/embedded_manifest.h"
#include "tests/support/temp_dir.h"

namespace installer {
namespace {

using Args = std::vector<std::string>;

TEST(ModeDispatch, FlagsMatchExactlyAnywhereAndTheFixedOrderDecides) {
  // When several modes are asked for, their fixed rank decides, not their position: --version wins
  // over an earlier --headless, and --elevated-task wins over --version, which it even takes as
  // its file name. An empty value after the equals sign still selects the task mode; a bare flag
  // at the end has no value and does not.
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
  // The next argument is taken whatever it looks like, even when it is a flag itself.
  EXPECT_EQ(flag_values({"prog", "--with", "--yes"}, "--with"), Args{"--yes"});
  EXPECT_EQ(flag_values({"prog", "--with=x", "--with", "y"}, "--with"), (Args{"x", "y"}));
  // No value gives an empty list, whereas "--with=" further down gives a list with one empty
  // string. Callers can tell the two apart.
  EXPECT_EQ(flag_values({"prog", "--with"}, "--with"), Args{});
  EXPECT_EQ(flag_values({"prog", "--without", "a"}, "--with"), Args{});
  EXPECT_EQ(flag_values({"prog", "--with="}, "--with"), Args{""});
  EXPECT_TRUE(has_flag({"prog", "--yes"}, "--yes"));
  EXPECT_FALSE(has_flag({"prog", "--yes=1"}, "--yes"));
}

TEST(ModeDispatch, VersionPrintsItsLineAndHelpNamesEveryOptionAndProvider) {
  std::ostringstream out, err;
  EXPECT_EQ(installer_main({"prog", "--version"}, out, err), 0);
  EXPECT_EQ(out.str(), "corvantis-platform-installer 1.0.0 (mac-m1)\n");

  std::ostringstream help, help_long;
  EXPECT_EQ(installer_main({"prog", "-h"}, help, err), 0);
  EXPECT_EQ(installer_main({"prog", "--help"}, help_long, err), 0);
  EXPECT_EQ(help.str(), help_long.str());
  EXPECT_TRUE(err.str().empty());
  // Every option the mode dispatch or the terminal installer reads has a line of its own.
  std::vector<std::string> lines;
  std::istringstream in(help.str());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  for (const char* option : {"--headless", "--yes", "--with", "--without", "--models-dir", "--key", "--mission",
                             "--mission-window", "--no-launch", "--list", "--version"}) {
    const std::string head = std::string("  ") + option;
    const bool listed = std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      // The option must be followed by a blank or the line's end. Otherwise the line of --without
      // would pass for --with, and that of --mission-window for --mission.
      return l.starts_with(head) && (l.size() == head.size() || l[head.size()] == ' ');
    });
    EXPECT_TRUE(listed) << option;
  }
  // The providers --key names are ones the compiled-in manifest offers a key for.
  const auto key_line = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("  --key ");
  });
  ASSERT_NE(key_line, lines.end());
  const auto open = key_line->find('('), close = key_line->find(')');
  // If the opening bracket is missing, find gives npos, the largest value, and this stops the test
  // before the substr below.
  ASSERT_LT(open, close) << *key_line;
  std::set<std::string> offered;
  for (const auto& provider : load_embedded_manifest().keys.providers) offered.insert(provider.at("id").get<std::string>());
  std::istringstream named(key_line->substr(open + 1, close - open - 1));
  int count = 0;
  for (std::string id; std::getline(named, id, ',');) {
    // Splitting at commas leaves the blank after each comma at the front of the next id.
    id.erase(0, id.find_first_not_of(' '));
    EXPECT_TRUE(offered.count(id)) << id;
    ++count;
  }
  // An empty list would pass the loop above without a single check.
  EXPECT_GE(count, 1);
}

TEST(WindowTitle, TheBrandsInstallerNameElseThePlatformsName) {
  EXPECT_EQ(window_title(load_embedded_manifest()), "Quellbrook Setup");
  Manifest m;
  m.platform.name = "Quellbrook for M1–M4";
  // A name that is not a string is ignored, as is a null brand, and the platform's name is used.
  // An empty string is still a string and is taken as it stands.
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
  // The link's name becomes the program name the executable sees, and that name selects the
  // behaviour. The test sets no quarantine attribute on the file, and removing it must still end
  // with 0 and print nothing.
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
