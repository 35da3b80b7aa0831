#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/tools/app_bundle.h"
#include "platform/tools/applescript.h"
#include "platform/tools/stand_ins.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace platform::tools;

namespace {

// The mode is set after the temporary stream has closed, so the umask has no say in it and even a
// read-only file gets its text first.
void write_file(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  fs::permissions(p, mode);
}

}  // namespace

TEST(PathWithStandIns, GoesJustBeforeTheFirstSystemFolder) {
  const std::string d = "/run/qb/tools";
  struct Case {
    const char* path;
    std::string expected;
  } cases[] = {
      {"/usr/local/bin:/usr/bin:/bin", d + ":/usr/local/bin:/usr/bin:/bin"},
      {"/tmp/fakes:/usr/bin:/bin", "/tmp/fakes:" + d + ":/usr/bin:/bin"},
      {"/home/u/.local/bin:/opt/x:/usr/sbin:/usr/bin", "/home/u/.local/bin:/opt/x:" + d + ":/usr/sbin:/usr/bin"},
      {"/bin/:/usr/bin", d + ":/bin/:/usr/bin"},               // a system folder written with a slash
      {"/usr/binx:/usr/bin", "/usr/binx:" + d + ":/usr/bin"},  // only whole entries count
      {"/opt/only", "/opt/only:" + d},                         // no system folder: last
      {"", d + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
      {"/run/qb/tools:/usr/bin", d + ":/usr/bin"},  // already there: moved, not doubled
      {"/usr/bin:/run/qb/tools/", d + ":/usr/bin"},
      {"/tmp/fakes::/usr/bin", "/tmp/fakes::" + d + ":/usr/bin"},  // an empty entry stays
  };
  for (const auto& c : cases) EXPECT_EQ(path_with_stand_ins(c.path, d), c.expected) << c.path;
}

TEST(PrepareStandInDir, MakesAPrivateFolderOfLinksAndReplacesThem) {
  const testsupport::TempDir tmp{"qb-tools-unit"};
  const fs::path& root = tmp.path();
  const fs::path dir = root / "a" / "tools";
  ASSERT_TRUE(prepare_stand_in_dir(dir, "/old/exe").ok());
  ASSERT_TRUE(prepare_stand_in_dir(dir, "/new/exe").ok());
  // The mask leaves the nine permission bits, so this demands exactly 0700.
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    ++entries;
    // symlink_status looks at the link itself; /new/exe does not exist, so following the link
    // would report a missing file.
    EXPECT_TRUE(fs::is_symlink(e.symlink_status())) << e.path();
    EXPECT_EQ(fs::read_symlink(e.path()), "/new/exe") << e.path();
  }
  EXPECT_EQ(entries, kStandInNames.size());  // no side links left behind

  // A folder opened up to others is closed again; a link in its place is refused.
  fs::permissions(dir, fs::perms(0777));
  ASSERT_TRUE(prepare_stand_in_dir(dir, "/new/exe").ok());
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  // The link leads to a folder that was accepted a moment ago, so the refusal can only come from
  // its being a link.
  fs::create_directory_symlink(dir, root / "link");
  EXPECT_FALSE(prepare_stand_in_dir(root / "link", "/new/exe").ok());
}

// An empty result means "not one of ours", which a caller can tell from an exit status. Names
// match by exact case: "Open" is not open.
TEST(RunStandIn, AnswersNothingForOtherNames) {
  char arg0[] = "sysctl";
  char* argv[] = {arg0, nullptr};
  EXPECT_FALSE(run_stand_in("sysctl", 1, argv).has_value());
  EXPECT_FALSE(run_stand_in("", 1, argv).has_value());
  EXPECT_FALSE(run_stand_in("Open", 1, argv).has_value());
}

// Keywords match in any case with any white space between them. Inside the quotes the escapes are
// decoded once: the raw string a\nb holds a backslash and an n, and the command gets a real line
// feed. In the last row four backslashes in the script become two.
TEST(AppleScript, ParsesShellScriptsWithEscapesAndTheAdminFlag) {
  struct Case {
    const char* script;
    std::string command;
    bool admin;
  } cases[] = {
      {R"(do shell script "ls -l" with administrator privileges)", "ls -l", true},
      {R"(do shell script "ls")", "ls", false},
      {"Do Shell Script \"x\"\n  WITH administrator\tprivileges  ", "x", true},
      {R"(do shell script "echo \"a b\" \\ c")", "echo \"a b\" \\ c", false},
      {R"(do shell script "'installer' '-pkg' '/tmp/My \"App\".pkg'" with administrator privileges)",
       "'installer' '-pkg' '/tmp/My \"App\".pkg'", true},
      {R"(do shell script "a\nb\tc\rd")", "a\nb\tc\rd", false},
      {R"(do shell script "")", "", false},
      {"do shell script \"caf\u00e9 \\\\\\\\server\"", "caf\u00e9 \\\\server", false},  // UTF-8 passes through
  };
  for (const auto& c : cases) {
    const ParsedScript parsed = parse_applescript(c.script);
    const auto* s = std::get_if<ShellScript>(&parsed);
    // ASSERT rather than EXPECT, as the next lines dereference the pointer.
    ASSERT_NE(s, nullptr) << c.script;
    EXPECT_EQ(s->command, c.command) << c.script;
    EXPECT_EQ(s->as_admin, c.admin) << c.script;
  }
}

TEST(AppleScript, ParsesQuitWithTheAppNameUnescaped) {
  struct Case {
    const char* script;
    const char* name;
  } cases[] = {
      {R"(tell application "Quellbrook M1-M4" to quit)", "Quellbrook M1-M4"},
      {R"(tell app "Say \"Hi\"" to quit)", "Say \"Hi\""},
      {R"(TELL APPLICATION "back\\slash" TO QUIT)", "back\\slash"},
  };
  for (const auto& c : cases) {
    const ParsedScript parsed = parse_applescript(c.script);
    const auto* q = std::get_if<QuitApp>(&parsed);
    ASSERT_NE(q, nullptr) << c.script;
    EXPECT_EQ(q->app_name, c.name) << c.script;
  }
}

// A row with text expects a syntax error, compared whole; a null row expects the general -1708.
// Positions count from 0 and the end is exclusive: in the first row the opening quote is at 16 and
// the script ends at 19, giving 16:19. In the second, \q fills 18 and 19, giving 18:20.
TEST(AppleScript, RefusesWhatItCannotRunAsOsascriptWould) {
  struct Case {
    const char* script;
    const char* rendered;
  } cases[] = {
      {R"(do shell script "ls)", "16:19: syntax error: Expected \u201c\"\u201d but found end of script. (-2741)"},
      {R"(do shell script "a\qb")", "18:20: syntax error: Expected \u201c\"\u201d but found unknown token. (-2741)"},
      {R"(do shell script ls)", nullptr},
      {R"(do shell script "ls" with administrator)", nullptr},
      {R"(do shell script "ls" with administrator privileges and more)", nullptr},
      {R"(tell application "Finder" to activate)", nullptr},
      {R"(display dialog "hi")", nullptr},
      {"", nullptr},
      {R"(do shell script "ls" -- comment)", "21:22: syntax error: A unknown token can\u2019t go here. (-2740)"},
  };
  for (const auto& c : cases) {
    const ParsedScript parsed = parse_applescript(c.script);
    const auto* e = std::get_if<ScriptError>(&parsed);
    ASSERT_NE(e, nullptr) << c.script;
    if (c.rendered) {
      EXPECT_EQ(e->render(), c.rendered) << c.script;
    } else {
      EXPECT_EQ(e->kind, "execution error") << c.script;
      EXPECT_EQ(e->code, -1708) << c.script;
    }
  }
}

// A name in Info.plist decides alone; without the plist, a single executable file in
// Contents/MacOS is taken.
TEST(BundleExecutable, FromInfoPlistElseTheOnlyProgram) {
  const testsupport::TempDir tmp{"qb-tools-unit"};
  const fs::path& root = tmp.path();
  auto bundle = [&](const std::string& name) { return root / (name + ".app"); };
  auto program = [&](const std::string& app, const std::string& exe) {
    write_file(bundle(app) / "Contents" / "MacOS" / exe, "#!/bin/sh\n", fs::perms(0755));
  };
  // exe_xml goes in as it stands, so callers write the element and its entities themselves. The
  // XML comment between key and value must be skipped by the reader.
  auto plist = [&](const std::string& app, const std::string& exe_xml) {
    write_file(bundle(app) / "Contents" / "Info.plist",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
               "  <key>CFBundleName</key>\n  <string>X</string>\n"
               "  <key>CFBundleExecutable</key>\n  <!-- the program -->\n  " + exe_xml + "\n</dict>\n</plist>\n");
  };
  program("Named", "main");
  program("Named", "helper");
  plist("Named", "<string>main</string>");
  program("Amp", "a&b");
  plist("Amp", "<string>a&amp;b</string>");
  program("Single", "only");
  // Mode 0644 keeps this file from counting as a second program, so "only" is still the single
  // choice.
  write_file(bundle("Single") / "Contents" / "MacOS" / "notes.txt", "not a program");
  // Two programs and no plist: there is no telling which is meant, so the lookup fails.
  program("Two", "one");
  program("Two", "two");
  // Here and in "Missing" a lone program sits in the folder, but the plist names something else.
  // Falling back to main would hide a wrong plist, so both must fail.
  program("Escape", "main");
  plist("Escape", "<string>../../../../bin/sh</string>");
  program("Missing", "main");
  plist("Missing", "<string>gone</string>");
  fs::create_directories(bundle("Empty") / "Contents" / "MacOS");

  struct Case {
    const char* app;
    std::optional<std::string> exe;
  } cases[] = {
      {"Named", "main"}, {"Amp", "a&b"},         {"Single", "only"},       {"Two", std::nullopt},
      {"Escape", std::nullopt}, {"Missing", std::nullopt}, {"Empty", std::nullopt}, {"Absent", std::nullopt},
  };
  for (const auto& c : cases) {
    auto exe = bundle_executable(bundle(c.app));
    if (!c.exe) {
      EXPECT_FALSE(exe.ok()) << c.app;
      continue;
    }
    ASSERT_TRUE(exe.ok()) << c.app << ": " << exe.error();
    EXPECT_EQ(*exe, bundle(c.app) / "Contents" / "MacOS" / *c.exe) << c.app;
  }
}

// An empty home or sandbox drops its entry instead of yielding a path such as "/Applications"
// twice.
TEST(ApplicationFolders, SandboxFirstThenSystemThenHome) {
  using V = std::vector<fs::path>;
  EXPECT_EQ(application_folders("/home/a", ""), (V{"/Applications", "/home/a/Applications"}));
  EXPECT_EQ(application_folders("/home/a", "/tmp/sb"),
            (V{"/tmp/sb/home/Applications", "/Applications", "/home/a/Applications"}));
  EXPECT_EQ(application_folders("", ""), (V{"/Applications"}));
}
