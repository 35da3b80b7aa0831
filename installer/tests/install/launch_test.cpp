/*
 * Drives launch_installed_app in a sandboxed engine and checks which target is opened, in what
 * order candidates are tried and what is logged. A fake `open` records its arguments and exits 1
 * for the app name Unknown, while OpenerEnv can refuse to start a program. A test calls build()
 * first, since launch() and home() read the engine, then compares the returned target with the
 * recorded calls and the engine log.
 */
#include "installer/src/install/launch.h"

#include <gtest/gtest.h>

#include "installer/src/manifest/embedded_manifest.h"
#include "installer/tests/support/fake_tools.h"
#include "installer/tests/support/local_env.h"
#include "installer/tests/support/recording_sink.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace installer {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Call = std::vector<std::string>;
using Lines = std::vector<std::string>;
using installertest::FakeTools;
using installertest::RecordingSink;

// An Env whose opener can be made to fail to start.
class OpenerEnv : public installertest::LocalEnv {
 public:
  bool opener_missing = false;
  base::Status start_program(const std::vector<std::string>& argv) override {
    // No process starts in this case, so the fake opener records nothing; the errno becomes the
    // text "No such file or directory (os error 2)".
    if (opener_missing) return base::errno_err(ENOENT);
    return LocalEnv::start_program(argv);
  }
};

class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.vars = {{"CORVANTIS_SANDBOX", tmp.path().string()}};
    // The opener records its call; "open -a Unknown" fails as the system's does for an unknown app.
    fakes.add("open", R"SH([ "$1" = "-a" ] && [ "$2" = "Unknown" ] && { echo "Unable to find application named 'Unknown'" >&2; exit 1; }
exit 0)SH");
  }
  void build(Manifest m = load_embedded_manifest()) {
    auto built = build_engine_context({runtime, env}, std::move(m),
                                      PayloadLocations{PayloadLocations::Folder{"/opt/q/payload"}}, sink, false);
    ASSERT_TRUE(built.ok());
    engine = *built;
  }
  base::Result<std::string> launch() { return runtime.block_on(launch_installed_app(*engine)); }
  std::string home() const { return paths_snapshot(*engine).home; }
  // Every log line as "<level> <comp or -> <text>".
  Lines logged() const {
    Lines out;
    for (const auto& text : sink->dumps("engine:log")) {
      const json e = json::parse(text);
      out.push_back(e["level"].get<std::string>() + " " + (e["comp"].is_null() ? "-" : e["comp"].get<std::string>()) +
                    " " + e["text"].get<std::string>());
    }
    return out;
  }
  // The opener is started without waiting: its record arrives a moment later.
  std::vector<Call> opener_calls(std::size_t n) {
    // n is a lower bound and the whole list is returned, so a surplus call already recorded still
    // shows up in the result.
    EXPECT_TRUE(testsupport::eventually([&] { return fakes.calls().size() >= n; }));
    return fakes.calls();
  }

  FakeTools fakes;
  testsupport::TempDir tmp{"qb-launch"};
  OpenerEnv env;
  // Takes its clock from env, so env must be declared above it. Members are destroyed in reverse,
  // which drops the fixture's hold on the engine before the runner and env go.
  base::async::TaskRunner runtime{{.workers = 2, .blocking_threads = 4, .clock = env.fake_clock}};
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<Engine> engine;
};

TEST_F(LaunchTest, TheFirstBundleThatExistsIsOpenedAfterThePendingKeysAreWritten) {
  build();
  const std::string app = home() + "/Applications/Quellbrook M1-M4.app";
  fs::create_directories(app);
  engine->pending_keys.set(PendingKeys{{{"openai", "sk"}}, {}});
  auto r = launch();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, app);
  EXPECT_EQ(engine->launched_app.get(), app) << "kept, to ask whether it runs";
  EXPECT_EQ(opener_calls(1), (std::vector<Call>{{"open", app}}));
  const Lines log = logged();
  // The order matters: the seal line precedes the launch line, so the keys are in place before the
  // app starts.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].rfind("ok keys 1 key(s) sealed into ", 0), 0u) << log[0];
  EXPECT_EQ(log[1], "ok - Launched " + app);
}

TEST_F(LaunchTest, AppNamesAreAskedForInTurnAndTheUrlComesLast) {
  Manifest m = load_embedded_manifest();
  // Each entry goes a different way: the path does not exist, the second is passed over, Unknown
  // makes `open -a` exit 1, and Quellbrook exits 0 and ends the search.
  m.launch.macos_paths = {"{home}/Missing.app", "not-an-entry", "app:Unknown", "app:Quellbrook"};
  build(m);
  auto r = launch();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Quellbrook");
  // No wait is needed: the exit code of one `open -a` decides whether the next name is tried, so
  // both calls are over when launch() returns.
  EXPECT_EQ(fakes.calls(), (std::vector<Call>{{"open", "-a", "Unknown"}, {"open", "-a", "Quellbrook"}}));
  EXPECT_EQ(logged(), Lines{"ok - Launched Quellbrook"});

  fakes.clear_calls();
  m.launch.macos_paths = {"app:Unknown"};
  m.launch.url = "{home}/Welcome.html";
  // build() got a copy of m, so the edits reach the engine only through this set.
  engine->manifest.set(m);
  r = launch();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "{home}/Welcome.html") << "the url as the manifest gives it";
  EXPECT_EQ(opener_calls(2).back(), (Call{"open", home() + "/Welcome.html"}));
}

TEST_F(LaunchTest, NothingToOpenAndAnOpenerThatCannotStartAreErrors) {
  build();
  auto r = launch();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Couldn't find the installed app to launch");
  EXPECT_EQ(logged(), Lines{"error - Couldn't find the installed app to launch"});

  const std::string app = home() + "/Applications/Quellbrook M1-M4.app";
  fs::create_directories(app);
  env.opener_missing = true;
  r = launch();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(open_with_system(env, "/tmp/x").error(), "open /tmp/x: No such file or directory (os error 2)");
  // Cleared so that the refusal of -a below cannot be mistaken for a failed start.
  env.opener_missing = false;
  // A target the opener would take for an option is not handed to it.
  EXPECT_EQ(open_with_system(env, "-a").error(), "open -a: not a path or address");
  EXPECT_TRUE(fakes.calls().empty());
}

}  // namespace
}  // namespace installer
