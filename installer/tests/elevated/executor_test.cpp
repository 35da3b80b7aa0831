#include "installer/src/elevated/executor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs/atomic_file.h"
#include "base/keystore/key_table.h"
#include "installer/tests/support/fake_tools.h"
#include "installer/tests/support/local_env.h"
#include "tests/support/temp_dir.h"

namespace installer {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Call = std::vector<std::string>;
using installertest::FakeTools;

TEST(AptProgress, StatusLinesBecomeProgressValues) {
  struct Case {
    const char* line;
    std::optional<json> value;
  } cases[] = {
      {"pmstatus:foo:12.5:Unpacking foo", json{{"progress", 12.5}, {"text", "Unpacking foo"}}},
      {"pmstatus:foo:40:Setting up foo: 1.2", json{{"progress", 40.0}, {"text", "Setting up foo: 1.2"}}},
      {"pmstatus:foo:nan:odd", json{{"progress", nullptr}, {"text", "odd"}}},
      {"pmstatus:foo:inf:odd", json{{"progress", nullptr}, {"text", "odd"}}},
      {"pmstatus:foo:+3e1", json{{"progress", 30.0}, {"text", ""}}},
      {"pmstatus:foo:-1: x ", json{{"progress", -1.0}, {"text", " x "}}},
      {"pmstatus:foo:lots:text", std::nullopt},
      {"pmstatus:foo: 12:text", std::nullopt},
      {"pmstatus:foo::text", std::nullopt},
      {"pmstatus:foo", std::nullopt},
      {"pmstatus:foo:+-1:x", std::nullopt},
      {"dlstatus:foo:12:x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(apt_progress(c.line), c.value) << c.line;
  EXPECT_EQ(apt_progress("pmstatus:foo:40:x")->dump(), R"({"progress":40.0,"text":"x"})");
}

class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes.add("chown");
    fakes.add("chmod");
  }
  base::Status run(std::vector<Op> ops) {
    return execute_elevated_task(env, Task{std::move(ops)}, [this](const json& v) { progress.push_back(v); },
                                 HelperStreams::task_file);
  }
  fs::path at(const std::string& rel) const { return tmp.path() / rel; }

  FakeTools fakes;
  testsupport::TempDir tmp{"qb-exec"};
  installertest::LocalEnv env;
  std::vector<json> progress;
};

TEST_F(ExecutorTest, OperationsRunInOrderAndStopAtTheFirstFailure) {
  testsupport::write_text(at("a"), "a");
  const auto s = run({Op{Op::Place{at("a").string(), at("out/a").string(), std::nullopt, false}},
                      Op{Op::Run{{"sh", "-c", "exit 2"}}},
                      Op{Op::Place{at("a").string(), at("out/b").string(), std::nullopt, false}}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "sh exited with 2");
  EXPECT_TRUE(fs::exists(at("out/a")));
  EXPECT_FALSE(fs::exists(at("out/b")));
}

TEST_F(ExecutorTest, RunReportsStartFailuresExitCodesAndSignals) {
  struct Case {
    std::vector<std::string> argv;
    std::string message;
  } cases[] = {
      {{}, "empty command"},
      {{"/no/such/program", "x"}, "/no/such/program: No such file or directory (os error 2)"},
      {{"sh", "-c", "exit 3"}, "sh exited with 3"},
      {{"sh", "-c", "kill -KILL $$"}, "sh exited with -1"},
  };
  for (const auto& c : cases) {
    const auto s = run({Op{Op::Run{c.argv}}});
    ASSERT_FALSE(s) << c.message;
    EXPECT_EQ(s.error(), c.message);
  }
  EXPECT_TRUE(run({Op{Op::Run{{"true"}}}}));
}

TEST_F(ExecutorTest, AptInstallsThePackagesAndReportsItsStatusLines) {
  const fs::path seen = fakes.root() / "apt-env";
  fakes.add("apt-get", "echo \"$DEBIAN_FRONTEND\" > '" + seen.string() + "'\n" + R"SH(
printf 'Reading package lists...\r\n'
printf 'pmstatus:foo:12.5:Unpacking foo\n'
printf 'pmstatus:foo:lots:ignored\n'
printf 'pmstatus:foo:nan:Configuring: foo\n'
printf 'Done\n'
printf 'pmstatus:foo:100:Installed foo')SH");
  ASSERT_TRUE(run({Op{Op::Apt{{"/c/foo.deb", "/c/bar.deb"}}}}));
  EXPECT_EQ(fakes.calls().back(), (Call{"apt-get", "install", "-y", "--allow-downgrades", "-o", "APT::Status-Fd=1", "-o",
                                        "Dpkg::Use-Pty=0", "/c/foo.deb", "/c/bar.deb"}));
  EXPECT_EQ(testsupport::read_text(seen), "noninteractive\n");
  EXPECT_EQ(progress, (std::vector<json>{json{{"progress", 12.5}, {"text", "Unpacking foo"}},
                                         json{{"progress", nullptr}, {"text", "Configuring: foo"}},
                                         json{{"progress", 100.0}, {"text", "Installed foo"}}}));
}

TEST_F(ExecutorTest, AFailingAptNamesTheLastLineItWrote) {
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      {"echo 'E: first' >&2; printf 'E: Unable to locate package\\r\\n  \\n' >&2; exit 100",
       "apt-get exited with 100: E: Unable to locate package"},
      {"echo 'Reading'; echo 'Broken packages'; echo 'pmstatus:foo:5:x'; echo '  '; exit 100",
       "apt-get exited with 100: Broken packages"},
      {"exit 100", "apt-get exited with 100: "},
      {"kill -KILL $$", "apt-get exited with -1: "},
  };
  for (const auto& c : cases) {
    fakes.add("apt-get", c.body);
    const auto s = run({Op{Op::Apt{{"/c/foo.deb"}}}});
    ASSERT_FALSE(s) << c.body;
    EXPECT_EQ(s.error(), c.message);
  }
}

TEST_F(ExecutorTest, PlaceMovesOrCopiesThenHandsTheFileToItsOwner) {
  testsupport::write_text(at("src/app.bin"), "bin");
  ::chmod(at("src/app.bin").c_str(), 0700);
  // Copied into a folder chain that does not exist yet; the source stays.
  ASSERT_TRUE(run({Op{Op::Place{at("src/app.bin").string(), at("deep/er/app.bin").string(), std::nullopt, false}}}));
  EXPECT_TRUE(fs::exists(at("src/app.bin")));
  EXPECT_EQ(testsupport::read_text(at("deep/er/app.bin")), "bin");
  EXPECT_EQ(fakes.calls(), (std::vector<Call>{{"chmod", "0644", at("deep/er/app.bin").string()}}))
      << "no owner, no chown";

  fakes.clear_calls();
  env.vars = {{"PKEXEC_UID", "501"}, {"SUDO_USER", "alice"}};
  ASSERT_TRUE(run({Op{Op::Place{at("src/app.bin").string(), at("moved.bin").string(), std::nullopt, true}}}));
  EXPECT_FALSE(fs::exists(at("src/app.bin"))) << "moved on one volume";
  EXPECT_EQ(fakes.calls(), (std::vector<Call>{{"chown", "501", at("moved.bin").string()},
                                              {"chmod", "0644", at("moved.bin").string()}}));

  fakes.clear_calls();
  env.vars = {{"SUDO_USER", "alice"}};
  ASSERT_TRUE(run({Op{Op::Place{at("moved.bin").string(), at("again.bin").string(), "bob:staff", false}}}));
  EXPECT_EQ(fakes.calls()[0], (Call{"chown", "bob:staff", at("again.bin").string()}));
  fakes.clear_calls();
  ASSERT_TRUE(run({Op{Op::Place{at("moved.bin").string(), at("again.bin").string(), std::nullopt, false}}}));
  EXPECT_EQ(fakes.calls()[0], (Call{"chown", "alice", at("again.bin").string()}));
  // An owner chown would read as an option is never handed to it.
  fakes.clear_calls();
  ASSERT_TRUE(run({Op{Op::Place{at("moved.bin").string(), at("again.bin").string(), "-R", false}}}));
  EXPECT_EQ(fakes.calls(), (std::vector<Call>{{"chmod", "0644", at("again.bin").string()}}));

  auto s = run({Op{Op::Place{at("missing").string(), at("x").string(), std::nullopt, true}}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "copy to " + at("x").string() + ": No such file or directory (os error 2)");
  testsupport::write_text(at("file"), "");
  s = run({Op{Op::Place{at("moved.bin").string(), at("file/x").string(), std::nullopt, false}}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "mkdir " + at("file").string() + ": Not a directory (os error 20)");
}

// Across volumes the rename fails and the file is copied instead.
TEST_F(ExecutorTest, AMovableFileOnAnotherVolumeIsCopied) {
  struct stat a {}, b {};
  if (::stat("/dev/shm", &a) != 0 || ::stat(tmp.path().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second volume here";
  }
  const fs::path src = fs::path("/dev/shm") / ("qb-exec-" + std::to_string(::getpid()));
  testsupport::write_text(src, "x");
  ASSERT_TRUE(run({Op{Op::Place{src.string(), at("here").string(), std::nullopt, true}}}));
  EXPECT_TRUE(fs::exists(src));
  EXPECT_EQ(testsupport::read_text(at("here")), "x");
  fs::remove(src);
}

TEST_F(ExecutorTest, KeysAreSealedAndHandedToTheGivenOwner) {
  ASSERT_TRUE(run({Op{Op::Keys{at("store").string(), "alice:staff", {{"openai", "sk"}}}}}));
  EXPECT_EQ(fakes.calls(), (std::vector<Call>{{"chown", "alice:staff", at("store/keys.json").string()},
                                              {"chown", "alice:staff", at("store/secret.key").string()},
                                              {"chown", "alice:staff", at("store").string()}}))
      << "a store folder the helper made goes to the owner too";
  fakes.clear_calls();
  ASSERT_TRUE(run({Op{Op::Keys{at("store").string(), "alice:staff", {{"xai", "sk"}}}}}));
  EXPECT_EQ(fakes.calls().size(), 2u);
  EXPECT_EQ(base::keystore::parse_key_table(testsupport::read_text(at("store/keys.json")))->size(), 2u);

  testsupport::write_text(at("bad/secret.key"), "short");
  const auto s = run({Op{Op::Keys{at("bad").string(), std::nullopt, {{"xai", "sk"}}}}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), at("bad/secret.key").string() + " is not a 32-byte key");
}

// As root: without an owner the files go to the owner of the folder, unless that is root.
TEST_F(ExecutorTest, KeysWithoutAnOwnerFollowTheFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
  fakes.add("chown", "exec /bin/chown \"$@\"");
  fs::create_directories(at("theirs"));
  ASSERT_EQ(::chown(at("theirs").c_str(), 65534, 65534), 0);
  ASSERT_TRUE(run({Op{Op::Keys{at("theirs").string(), std::nullopt, {{"openai", "sk"}}}}}));
  const auto calls = fakes.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0][1], calls[1][1]);
  EXPECT_EQ(calls[0][1].rfind("nobody:", 0), 0u) << calls[0][1];
  for (const char* f : {"keys.json", "secret.key"}) {
    struct stat st {};
    ASSERT_EQ(::stat(at(std::string("theirs/") + f).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u) << f;
    EXPECT_EQ(st.st_gid, 65534u) << f;
  }

  fakes.clear_calls();
  fs::create_directories(at("roots"));
  ASSERT_TRUE(run({Op{Op::Keys{at("roots").string(), std::nullopt, {{"openai", "sk"}}}}}));
  EXPECT_TRUE(fakes.calls().empty());
}

}  // namespace
}  // namespace installer
