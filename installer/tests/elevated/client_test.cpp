#include "installer/src/elevated/client.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "installer/tests/support/fake_tools.h"
#include "installer/tests/support/local_env.h"
#include "tests/support/temp_dir.h"

namespace installer {
namespace {

using namespace std::chrono_literals;
using installertest::FakeTools;
using installertest::LocalEnv;
namespace fs = std::filesystem;

// `stat -c %a` prints octal digits, so "600\n" must be parsed in base 8 to equal 0600; stoul stops
// at the newline.
unsigned mode_of(const std::string& text) {
  return static_cast<unsigned>(std::stoul(text, nullptr, 8));
}

// The helper stand-in keeps what it was given: its arguments, its task file's text and the
// modes of the file and of its folder.
class ElevatedClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.vars["TMPDIR"] = tmp.path().string();
    const fs::path seen = fakes.root() / "seen";
    fakes.add("osascript", installertest::kOsascriptRunsTheLine);
    // "$2" is the task file, after "--elevated-task". The final `exit 0` is needed: without a
    // "fail" file the `[ -f ... ] &&` test itself ends with status 1.
    fakes.add("helper", "cp \"$2\" '" + seen.string() + ".json'; stat -c %a \"$2\" > '" + seen.string() +
                            ".mode'; stat -c %a \"$(dirname \"$2\")\" > '" + seen.string() + ".dirmode'\n" +
                            "[ -f '" + (fakes.root() / "fail").string() + "' ] && { echo 'place: denied' >&2; exit 1; }\nexit 0");
    env.executable = fakes.dir() / "helper";
  }
  base::Status run(std::vector<Op> ops) { return runtime.block_on(run_elevated_ops(host, std::move(ops))); }
  bool tmp_is_empty() const { return fs::is_empty(tmp.path()); }

  FakeTools fakes;
  testsupport::TempDir tmp{"qb-task-tmp"};
  LocalEnv env;
  // Declared after `env`, whose clock it takes, and before `host`, which refers to both.
  base::async::TaskRunner runtime{{.workers = 2, .blocking_threads = 2, .clock = env.fake_clock}};
  CommandHost host{runtime, env};
};

TEST_F(ElevatedClientTest, RunsTheHelperOnAPrivateTaskFileAndRemovesIt) {
  env.fake_clock->set_wall(base::WallTime(std::chrono::seconds(1'700'000'000) + 4567ns));
  std::vector<Op> ops{Op{Op::Apt{{"/var/cache/a.deb"}}}};
  ASSERT_TRUE(run(ops).ok());
  const auto calls = fakes.calls();
  // osascript is recorded first, then the helper it starts; entry 0 of a call is the tool's name.
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_EQ(calls[1].size(), 3u);
  EXPECT_EQ(calls[1][1], "--elevated-task");
  const fs::path file = calls[1][2];
  EXPECT_EQ(file.filename(), "corvantis-task-4242-00004567.json");
  // One folder lies between TMPDIR and the file; its mode must be 0700, and it has to be gone
  // afterwards too.
  EXPECT_EQ(file.parent_path().parent_path(), tmp.path());
  EXPECT_EQ(calls[0][2], admin_script((fakes.dir() / "helper").string(), {"--elevated-task", file.string()}));
  const fs::path seen = fakes.root() / "seen";
  EXPECT_EQ(testsupport::read_text(seen.string() + ".json"), write_task_json(Task{ops}));
  EXPECT_EQ(mode_of(testsupport::read_text(seen.string() + ".mode")), 0600u);
  EXPECT_EQ(mode_of(testsupport::read_text(seen.string() + ".dirmode")), 0700u);
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(ElevatedClientTest, AFailingHelperComesBackAsTheExitErrorOfItsPathAndLeavesNoFile) {
  testsupport::write_text(fakes.root() / "fail", "");
  auto s = run({Op{Op::Place{"/a", "/b", std::nullopt, false}}});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), (fakes.dir() / "helper").string() + " exited with code 1: place: denied");
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(ElevatedClientTest, AnUnwritableTaskFileStopsBeforeThePrompt) {
  env.vars["TMPDIR"] = (tmp.path() / "missing").string();
  auto s = run({Op{Op::Run{{"true"}}}});
  ASSERT_FALSE(s.ok());
  // The folder in TMPDIR does not exist, so the write fails and neither osascript nor the helper
  // is started.
  EXPECT_EQ(s.error(), "write task: No such file or directory (os error 2)");
  EXPECT_TRUE(fakes.calls().empty());
}

TEST(TaskFileName, CarriesTheProcessIdAndTheSubSecondNanosecondsWithAtLeastEightDigits) {
  LocalEnv env;
  struct Case {
    base::WallTime wall;
    const char* name;
  } cases[] = {
      {base::WallTime(std::chrono::seconds(1'700'000'000) + 4567ns), "corvantis-task-4242-00004567.json"},
      {base::WallTime(std::chrono::seconds(5) + 123456789ns), "corvantis-task-4242-123456789.json"},
      {base::WallTime(-std::chrono::seconds(10)), "corvantis-task-4242-00000000.json"},
  };
  // Whole seconds are dropped: 4567 ns is padded to 00004567, 123456789 keeps its nine digits, and
  // ten seconds before the epoch leaves 00000000.
  for (const auto& c : cases) {
    env.fake_clock->set_wall(c.wall);
    EXPECT_EQ(task_file_name(env), c.name);
  }
  env.vars["TMPDIR"] = "";
  EXPECT_EQ(temp_folder(env), "/tmp");
  env.vars["TMPDIR"] = "/var/tmp/u";
  EXPECT_EQ(temp_folder(env), "/var/tmp/u");
}

}  // namespace
}  // namespace installer
