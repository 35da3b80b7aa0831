#include "installer/src/programs/program_runner.h"

#include <gtest/gtest.h>

#include "installer/tests/support/fake_tools.h"
#include "installer/tests/support/local_env.h"

namespace installer {
namespace {

using installertest::FakeTools;
using installertest::LocalEnv;

class CommandRunnerTest : public ::testing::Test {
 protected:
  base::Result<CommandOutput> run(std::string program, std::vector<std::string> args) {
    return runtime.block_on(run_command(host, std::move(program), std::move(args)));
  }
  base::Result<CommandOutput> sh(const std::string& script) { return run("/bin/sh", {"-c", script}); }

  // The order of the three members matters: the runtime takes its clock from env, and host is
  // built from both.
  LocalEnv env;
  base::async::TaskRunner runtime{{.workers = 2, .blocking_threads = 2, .clock = env.fake_clock}};
  CommandHost host{runtime, env};
};

// Code 0 gives no message, whatever was printed. Otherwise the error output is searched first and
// the normal output only if the first is blank. Line ends are cut from the chosen line but its
// indentation stays, hence the four blanks in the last case.
TEST(ExitError, NamesTheCodeAndTheLastLineOfTheFirstOutputThatIsNotBlank) {
  struct Case {
    int code;
    const char* err;
    const char* out;
    std::optional<std::string> message;
  } cases[] = {
      {0, "ignored\n", "", std::nullopt},
      {3, "warning: low space\nerror: the disk is full\n", "", "tool exited with code 3: error: the disk is full"},
      {1, "  \n", "first\nsecond\n", "tool exited with code 1: second"},
      {1, "", " \t\n", "tool exited with code 1"},
      {-1, "", "", "tool exited with code -1"},
      {2, "one\r\ntwo\r\n", "", "tool exited with code 2: two"},
      {2, "first\n   indented last  \n\n", "", "tool exited with code 2:    indented last"},
  };
  for (const auto& c : cases) {
    // CommandOutput takes the normal output before the error output, the reverse of the order in
    // Case.
    EXPECT_EQ(exit_error(CommandOutput{c.code, c.out, c.err}, "tool"), c.message) << c.err << "|" << c.out;
  }
}

TEST_F(CommandRunnerTest, CapturesBothOutputsAndTheExitCode) {
  auto r = sh("echo out; echo 'warning: low space' >&2; echo 'error: the disk is full' >&2; exit 3");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->code, 3);
  EXPECT_EQ(r->stdout_text, "out\n");
  EXPECT_EQ(exit_error(*r, "/bin/sh"), "/bin/sh exited with code 3: error: the disk is full");
}

TEST_F(CommandRunnerTest, ASignalGivesCodeMinusOne) {
  // $$ is the shell's own process id, so the shell kills itself and leaves no exit code to report.
  auto r = sh("kill -9 $$");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->code, -1);
  EXPECT_EQ(exit_error(*r, "sh"), "sh exited with code -1");
}

// Unlike a non-zero exit, which comes back as a normal result with its code, a failed start makes
// the Result itself an error.
TEST_F(CommandRunnerTest, AProgramThatCannotStartIsAFailureNamingIt) {
  auto r = run("qb-no-such-program", {"x"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "qb-no-such-program: No such file or directory (os error 2)");
}

TEST_F(CommandRunnerTest, OutputThatIsNotUtf8IsDecodedWithReplacementCharacters) {
  auto r = sh("printf 'a\\377b'; printf '\\300' >&2");
  ASSERT_TRUE(r.ok()) << r.error();
  // The literal is split because b is a hexadecimal digit and would otherwise be read as part of
  // the escape before it.
  EXPECT_EQ(r->stdout_text, "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(r->stderr_text, "\xEF\xBF\xBD");
}

TEST_F(CommandRunnerTest, StandardInputIsTheNullDevice) {
  auto r = run("cat", {});  // would wait for ever on an open input
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->code, 0);
  EXPECT_EQ(r->stdout_text, "");
}

// Nothing can be escaped inside single quotes, so a quote closes the string, follows as \' and
// opens it again. The empty word needs its pair of quotes, or the shell would drop it.
TEST(ShellQuote, QuotesEveryWordAndWritesQuotesAsQuoteBackslashQuoteQuote) {
  EXPECT_EQ(shell_quote("plain"), "'plain'");
  EXPECT_EQ(shell_quote(""), "''");
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(escape_chars("a.b.c", '.', "::"), "a::b::c");
}

// The shell quoting comes first and the AppleScript escaping is laid over the finished line. In
// 'back\\slash' the doubled backslash is for AppleScript alone; the shell gets a single one.
TEST(AdminScript, QuotesEachWordAndEscapesTheLineForAnAppleScriptString) {
  EXPECT_EQ(admin_script("installer", {"-pkg", "/tmp/My App.pkg", "-target", "/"}),
            "do shell script \"'installer' '-pkg' '/tmp/My App.pkg' '-target' '/'\" with administrator privileges");
  EXPECT_EQ(admin_script("echo", {"say \"hi\"", "back\\slash"}),
            "do shell script \"'echo' 'say \\\"hi\\\"' 'back\\\\slash'\" with administrator privileges");
}


TEST_F(CommandRunnerTest, AdministratorRunsReachTheProgramWithEveryWordUnchanged) {
  FakeTools fakes;
  fakes.add("osascript", installertest::kOsascriptRunsTheLine);  // runs the line as the prompt would
  fakes.add("tool");
  const std::vector<std::string> words = {"-pkg", "/tmp/My App.pkg", "say \"hi\"", "back\\slash", "it's", ""};
  auto s = runtime.block_on(run_as_admin(host, "tool", words));
  ASSERT_TRUE(s.ok()) << s.error();
  const auto calls = fakes.calls();
  // First the prompt program with the script, then the tool started by the line in that script.
  // The words include blanks, both kinds of quotes, a backslash and an empty one.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"osascript", "-e", admin_script("tool", words)}));
  std::vector<std::string> expected{"tool"};
  expected.insert(expected.end(), words.begin(), words.end());
  EXPECT_EQ(calls[1], expected);
}

TEST_F(CommandRunnerTest, ACancelledPromptOrAFailingProgramNamesTheProgramNotOsascript) {
  FakeTools fakes;
  fakes.add("osascript", "echo '0:52: execution error: User canceled. (-128)' >&2; exit 1");
  auto s = runtime.block_on(run_as_admin(host, "installer", {"-pkg", "/x.pkg", "-target", "/"}));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "installer exited with code 1: 0:52: execution error: User canceled. (-128)");
}

TEST_F(CommandRunnerTest, WithoutOsascriptTheFailureNamesOsascript) {
  // PATH holds nothing but an empty folder, so no osascript (not even a stand-in) is found.
  FakeTools fakes;
  const char* saved = std::getenv("PATH");
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  const std::string old = saved ? saved : "";
  ::setenv("PATH", fakes.dir().c_str(), 1);
  // PATH is restored before the first ASSERT, which leaves the test at once on failure and would
  // pass the changed PATH on to later tests.
  auto s = runtime.block_on(run_as_admin(host, "installer", {}));
  ::setenv("PATH", old.c_str(), 1);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "osascript: No such file or directory (os error 2)");
}

// The cases climb from the lowest choice to the highest: the bare name, then the executable, then
// APPIMAGE, which wins over both when it is valid text.
TEST(HelperCommand, IsTheAppImageElseThisExecutableElseTheBareName) {
  LocalEnv env;
  EXPECT_EQ(helper_command(env), "corvantis-installer");
  env.executable = "/opt/corvantis/corvantis-platform-installer";
  EXPECT_EQ(helper_command(env), "/opt/corvantis/corvantis-platform-installer");
  env.vars["APPIMAGE"] = "\xff.AppImage";  // not valid text: not used
  EXPECT_EQ(helper_command(env), "/opt/corvantis/corvantis-platform-installer");
  env.vars["APPIMAGE"] = "/home/u/Corvantis.AppImage";
  EXPECT_EQ(helper_command(env), "/home/u/Corvantis.AppImage");
}

}  // namespace
}  // namespace installer
