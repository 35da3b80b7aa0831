// The page commands through the shell's command path (the headless backend, as a page's invoke
// reaches it) against a real engine in a sandbox folder: names, argument errors, answers, and the
// window's close listener.
#include "installer/src/page_commands/command_layer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "installer/src/page_commands/mini_mode.h"
#include "installer/src/window/window_app.h"
#include "installer/src/manifest/manifest_reader.h"
#include "installer/src/paths/install_lock.h"
#include "installer/tests/support/fake_sysctl.h"
#include "platform/env/fake_env.h"
#include "platform/shell/headless/headless_shell.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace installer {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::shell::PageAnswer;
using platform::shell::headless::HeadlessApp;

// Makes the smallest install the tests need: a required component "app" with one zip artifact and
// an optional "extra" with none. The JSON goes through the real reader, so members left out here
// get their usual defaults. json::array() spells out the empty list, because empty braces would
// not give an array.
Manifest test_manifest() {
  const json m = {
      {"schema", 1},
      {"release", "test-1"},
      {"platform", {{"id", "mac-m1"}, {"name", "Q"}, {"os", "macos"}, {"channel", "M1+"}}},
      {"remote", {{"base", "https://installers.corvantis.example/q/"}}},
      {"components",
       {{{"id", "app"}, {"name", "App"}, {"required", true}, {"artifacts", {{{"file", "a.bin"}, {"method", "zip"}}}}},
        {{"id", "extra"}, {"name", "Extra"}, {"artifacts", json::array()}}}}};
  auto read = read_manifest_json(m.dump());
  EXPECT_TRUE(read.ok()) << read.error();
  return std::move(*read);
}

// The window program on the headless backend, its event loop on a thread of the fixture, over a
// fake machine with one disk mounted at the sandbox folder and a monitor of scale 2.
class CommandsTest : public ::testing::Test {
 protected:
  // Prepares the fake machine but starts nothing. A test can therefore still change env, write
  // files or take the install lock before it calls start().
  void SetUp() override {
    fs::create_directories(sandbox.path() / "payload");
    env.vars = {{"CORVANTIS_SANDBOX", sandbox.path().string()},
                {"CORVANTIS_OFFLINE", ""},
                {"CORVANTIS_PAYLOAD_DIR", (sandbox.path() / "payload").string()}};
    env.cpu_info = {"Fake CPU", 4};
    // The sizes are in bytes. disk_for reports them in units of 10^9 with one decimal, so
    // 512340000000 free bytes come back as 512.3 and the total as 2000.0.
    env.disk_list = {{sandbox.path().string(), "ext4", 2'000'000'000'000, 512'340'000'000}};
  }
  // Also right for a test that never started the window or has stopped it already, since stop()
  // returns at once when there is no thread to join.
  void TearDown() override { stop(); }

  // Builds, runs and destroys the window program on one thread of its own, because run() blocks
  // until the app exits. The test thread continues once the program exists and its page has an
  // address. Each call needs a fresh release_ promise and an earlier run that has been stopped.
  void start() {
    std::promise<void> ready;
    // A promise gives out its future once, so a second start() on the same release_ would throw.
    std::shared_future<void> released = release_.get_future().share();
    main_ = std::thread([this, &ready, released]() mutable {
      WindowProgramOptions o;
      o.backend = platform::shell::Backend::headless;
      o.env = &env;
      o.assets = PageAssets{{"/index.html", "<!doctype html><p>test</p>"}};
      o.runtime = {.workers = 2, .blocking_threads = 4, .clock = env.fake_clock};
      // Puts a headless app in place of a real window, with one monitor whose work area is 3024 by
      // 1914 physical pixels, starting at y 50, with scale 2. The positions expected in the mini
      // window test follow from these numbers.
      o.build_shell = [](platform::shell::BuildOptions b) -> base::Result<std::shared_ptr<platform::shell::App>> {
        platform::shell::headless::HeadlessOptions h;
        h.monitor = platform::shell::Monitor{0, 50, 3024, 1914, 2};
        auto made = HeadlessApp::build(std::move(b), h);
        if (!made) return made.failure();
        return std::shared_ptr<platform::shell::App>(*made);
      };
      auto built = WindowProgram::build(test_manifest(), "Test Setup", std::move(o));
      ASSERT_TRUE(built.ok()) << built.error();
      program_ = std::move(*built);
      // The downcast needs no check, because build_shell above made this very type.
      app_ = std::static_pointer_cast<HeadlessApp>(program_->app().shared_from_this());
      // Set after program_ and app_ have been assigned. The promise orders those writes before the
      // test thread's reads, so neither member needs a lock.
      ready.set_value();
      program_->run();
      // run() has returned, but the test thread may still hold app_. Waiting here keeps the
      // program alive until stop() has let go of it.
      released.wait();
      program_.reset();  // on this, the program's main thread
    });
    ready.get_future().wait();
    // The signal above comes before run(), so the window may not have its page yet. A test that
    // looked at the record straight away could find an empty address.
    ASSERT_TRUE(testsupport::eventually([&] { return !app_->record("main")->url.empty(); }));
  }
  // The order matters. exit() makes run() return, app_.reset() gives up the test's share of the
  // app, and only then does release_ let the other thread destroy the program. With release_ set
  // first, the last reference to the app could end on the test thread. Without exit(), the join
  // would wait forever.
  void stop() {
    if (!main_.joinable()) return;
    app_->exit(0);
    app_.reset();
    release_.set_value();
    main_.join();
  }

  // Sends one command as a page would, as JSON text with cmd and args, and blocks until the answer
  // comes. A missing answer is recorded as a failure and returned as an empty PageAnswer, so the
  // calling test goes on to its next check.
  PageAnswer invoke(const std::string& name, json args = json::object()) {
    // The promise is shared with the callback, because after a timeout the callback may still run
    // when this function has returned.
    auto answer = std::make_shared<std::promise<PageAnswer>>();
    auto got = answer->get_future();
    const std::string envelope = json{{"cmd", name}, {"args", std::move(args)}}.dump();
    EXPECT_TRUE(app_->invoke("main", envelope, [answer](PageAnswer a) { answer->set_value(std::move(a)); }));
    if (got.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {  // a bound against a hang only
      ADD_FAILURE() << "no answer to " << envelope;
      return {};
    }
    return got.get();
  }
  // For commands that must be refused. A command that succeeds is recorded as a failure together
  // with its value, and the error text returned is whatever the answer holds.
  std::string error_of(const std::string& name, json args = json::object()) {
    auto a = invoke(name, std::move(args));
    EXPECT_FALSE(a.ok) << name << " answered " << a.value.dump();
    return a.error;
  }

  installertest::FakeSysctl sysctl;  // before any thread
  // Members are destroyed from the last to the first, so the folder is removed after everything
  // declared below it.
  testsupport::TempDir sandbox{"qb-commands"};
  // The program holds a pointer to this object, so it has to outlive the window. stop() ends the
  // window in TearDown(), before any member is destroyed.
  platform::FakeEnv env;
  std::unique_ptr<WindowProgram> program_;
  std::shared_ptr<HeadlessApp> app_;
  std::promise<void> release_;  // the test is done with the app
  std::thread main_;
};

TEST_F(CommandsTest, TheWindowOpensAsConfiguredOnTheCompiledInPage) {
  start();
  auto r = app_->record("main");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->title, "Test Setup");
  EXPECT_EQ(r->url, "qbapp://localhost/index.html");
  // Window sizes are logical, so the monitor's scale of 2 does not show in them. The position of
  // the mini window is in physical pixels and does take the scale in.
  EXPECT_EQ(r->inner_size.width, 1180);
  EXPECT_EQ(r->inner_size.height, 720);
  ASSERT_TRUE(r->min_inner_size);
  EXPECT_EQ(r->min_inner_size->width, 940);
  EXPECT_EQ(r->min_inner_size->height, 620);
  EXPECT_TRUE(r->centered);
  EXPECT_TRUE(r->resizable);
  EXPECT_TRUE(r->visible);
  EXPECT_EQ(program_->app().config().content_security_policy,
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
            "script-src 'self'; connect-src 'self'");
  // The product name is fixed and independent of the title handed to build().
  EXPECT_EQ(program_->app().config().product_name, "Quellbrook Setup");
}

TEST_F(CommandsTest, UnknownNamesAndUnreadableArgumentsAreRefusedBeforeTheEngineIsTouched) {
  start();
  // Covers the three ways a call is refused: an unknown name, a missing key and a value of the
  // wrong type. Names are matched with their case, so Boot is not boot. One wrong element spoils a
  // whole list or map, as in ids ["a", 1], where the message names the argument and the bad value.
  // A missing key is reported even when another argument is present, as for commit with modelsDir
  // alone.
  struct Case {
    std::string name;
    json args;
    std::string error;
  } cases[] = {
      {"nope", json::object(), "Command nope not found"},
      {"Boot", json::object(), "Command Boot not found"},
      {"deselect", json::object(), "command deselect missing required key id"},
      {"deselect", {{"id", 5}}, "invalid args `id` for command `deselect`: invalid type: integer `5`, expected a string"},
      {"prefetch", json::object(), "command prefetch missing required key ids"},
      {"prefetch", {{"ids", {"a", 1}}},
       "invalid args `ids` for command `prefetch`: invalid type: integer `1`, expected a string"},
      {"commit", {{"modelsDir", "/m"}}, "command commit missing required key ids"},
      {"commit", {{"ids", json::array()}, {"modelsDir", 3}},
       "invalid args `modelsDir` for command `commit`: invalid type: integer `3`, expected a string"},
      {"disk_for", json::object(), "command disk_for missing required key path"},
      {"save_keys", {{"keys", {{"openai", 1}}}, {"share", true}},
       "invalid args `keys` for command `save_keys`: invalid type: integer `1`, expected a string"},
      {"save_keys", {{"keys", json::object()}}, "command save_keys missing required key share"},
      {"hold_keys", {{"keys", {{"openai", nullptr}}}},
       "invalid args `keys` for command `hold_keys`: invalid type: null, expected a string"},
      {"save_mission", {{"window", "now"}}, "command save_mission missing required key text"},
      {"import_skills", {{"sources", "a"}},
       "invalid args `sources` for command `import_skills`: invalid type: string \"a\", expected a sequence"},
      {"open_path", {{"path", true}},
       "invalid args `path` for command `open_path`: invalid type: boolean `true`, expected a string"},
      {"set_mini", {{"on", "yes"}},
       "invalid args `on` for command `set_mini`: invalid type: string \"yes\", expected a boolean"},
      {"set_mini", json::object(), "command set_mini missing required key on"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.name, c.args), c.error) << c.name << " " << c.args.dump();
  }
  // Nothing reached the engine: no component left idle.
  EXPECT_FALSE(program_->engine()->committed.load());
}

TEST_F(CommandsTest, BootSnapshotAndCommitAnswerFromTheEngine) {
  start();
  auto boot = invoke("boot");
  ASSERT_TRUE(boot.ok) << boot.error;
  // The id comes from test_manifest(), which shows that boot answers with the manifest the program
  // was built with.
  EXPECT_EQ(boot.value["platformId"], "mac-m1");
  EXPECT_EQ(boot.value["components"].size(), 2u);
  EXPECT_EQ(boot.value["manifest"]["release"], "test-1");

  auto before = invoke("snapshot");
  ASSERT_TRUE(before.ok) << before.error;
  EXPECT_EQ(before.value["committed"], false);
  EXPECT_EQ(before.value["comps"].size(), 2u);

  // An empty list of ids is accepted as a request for nothing and is no error.
  EXPECT_TRUE(invoke("prefetch", {{"ids", json::array()}}).ok);
  EXPECT_TRUE(invoke("deselect", {{"id", "extra"}}).ok);

  // modelsDir may be null or left out. The null is accepted here, and the next call omits the key
  // and gets as far as the engine's own refusal.
  auto commit = invoke("commit", {{"ids", {"app"}}, {"modelsDir", nullptr}});
  ASSERT_TRUE(commit.ok) << commit.error;
  // Success carries no data. The page learns how the install is doing from snapshot, whose
  // committed turns from false to true.
  EXPECT_EQ(commit.value, nullptr);
  // An install starts once per run of the program. A second commit is refused whether it names the
  // same components or none.
  EXPECT_EQ(error_of("commit", {{"ids", {"app"}}}), "Install already started");
  EXPECT_EQ(error_of("commit", {{"ids", json::array()}, {"modelsDir", ""}}), "Install already started");

  auto after = invoke("snapshot");
  EXPECT_EQ(after.value["committed"], true);
}

// The window claims its install at boot, before the page's first prefetch: while another copy
// runs on the same sandbox, boot, prefetch and commit answer why, and nothing is fetched.
TEST_F(CommandsTest, AnotherInstallOnTheSameSandboxIsTheAnswerOfBootPrefetchAndCommit) {
  // Plays a second installer process: its own pid, but the same sandbox, so both work out the same
  // lock location.
  platform::FakeEnv other;
  other.pid = 777;
  other.vars["CORVANTIS_SANDBOX"] = sandbox.path().string();
  // Taken before start(), so that the window finds the lock in use from its first command on.
  auto held = take_install_lock(other, build_paths(other, ""));
  ASSERT_TRUE(held.ok()) << held.error();
  start();
  const std::string running = "Another Quellbrook Setup is running (process 777); wait for it to finish or close it.";
  EXPECT_EQ(error_of("boot"), running);
  EXPECT_EQ(error_of("prefetch", {{"ids", {"app"}}}), running);
  EXPECT_EQ(error_of("commit", {{"ids", {"app"}}}), running);
  EXPECT_FALSE(program_->engine()->committed.load());
  // The refused prefetch must not leave a job behind, or a download would run beside the other
  // install.
  EXPECT_TRUE(program_->engine()->jobs.get().empty());

  // Once the other copy has ended, the window's boot takes the lock and keeps it.
  held->reset();
  ASSERT_TRUE(invoke("boot").ok);
  ASSERT_TRUE(invoke("boot").ok) << "a page that boots again still holds it";
  // The roles are now reversed, and the other process is refused. The fixture sets no pid of its
  // own, so 4242 is the one FakeEnv starts with.
  EXPECT_EQ(take_install_lock(other, build_paths(other, "")).error(),
            "Another Quellbrook Setup is running (process 4242); wait for it to finish or close it.");
}

TEST_F(CommandsTest, ADamagedInstallerFileOfflineIsTheAnswerOfBoot) {
  const fs::path exe = sandbox.path() / "installer";
  // The length of 8 is given because a string made from a plain literal would end at the first
  // zero byte. The index text in this file is just "[{", JSON that breaks off inside an object,
  // and that is what the expected error reports.
  testsupport::write_text(exe, std::string("EXECUTABLE[{") + std::string("\x02\0\0\0\0\0\0\0", 8) + "CRVNSPLD");
  // Has to be set before start(), as the program looks at this machine from then on.
  env.executable = exe;
  start();
  EXPECT_EQ(error_of("boot"),
            "the installer file is damaged (its index: EOF while parsing an object at line 1 column 3); download it "
            "again");
  EXPECT_TRUE(program_->engine()->jobs.get().empty());
}

TEST_F(CommandsTest, DiskForReadsThePathUnchangedAndAnswersNullsWithoutADisk) {
  start();
  // The braces stay in the path as they are. The path still lies below the sandbox folder, where
  // the fake disk is mounted, so that disk's numbers are the answer although the folder itself
  // does not exist.
  auto data = invoke("disk_for", {{"path", sandbox.path().string() + "/{home}/models"}});
  ASSERT_TRUE(data.ok) << data.error;
  EXPECT_EQ(data.value, (json{{"freeGb", 512.3}, {"totalGb", 2000.0}}));
  // A path on no known disk is still a successful answer, with both numbers null.
  auto none = invoke("disk_for", {{"path", "/elsewhere"}});
  ASSERT_TRUE(none.ok) << none.error;
  // The text is compared so that both keys must be present.
  EXPECT_EQ(none.value.dump(), R"({"freeGb":null,"totalGb":null})");
}

TEST_F(CommandsTest, OpenPathPassesOnlyWebLinksAndExistingFoldersToTheOpener) {
  start();
  const std::string folder = sandbox.path().string();
  // The scheme is matched without regard to case, and the link is passed on as typed.
  for (const std::string& ok : std::vector<std::string>{"https://example.invalid/docs", "HTTP://example.invalid/", folder}) {
    auto a = invoke("open_path", {{"path", ok}});
    EXPECT_TRUE(a.ok) << ok << ": " << a.error;
  }
  const std::string file = (sandbox.path() / "payload" / "x.txt").string();
  // The file really exists, so its refusal below shows that a plain file is not enough and a
  // folder is needed.
  std::ofstream(file) << "x";
  // A path with a leading dash could be taken for an option by the opener. Other schemes, a
  // missing folder, an unexpanded placeholder and a link with a line break are refused too, each
  // with the path repeated in the message.
  struct Case {
    std::string path;
  } refused[] = {{"-a"}, {"--help"}, {"ftp://example.invalid/"}, {"file:///etc"}, {file},
                 {(sandbox.path() / "missing").string()}, {"{home}"}, {"https://a\nb"}};
  for (const auto& c : refused) {
    EXPECT_EQ(error_of("open_path", {{"path", c.path}}), "open " + c.path + ": not a web link or a folder");
  }
  // The full list of started programs is compared, so it also proves that none of the refused
  // paths started one. Each path is a single argument of its own, not part of a command line.
  EXPECT_EQ(env.programs_started(), (std::vector<std::vector<std::string>>{
                                        {"open", "https://example.invalid/docs"}, {"open", "HTTP://example.invalid/"},
                                        {"open", folder}}));
}

TEST_F(CommandsTest, KeysMissionImportAndLaunchReachTheEngineWithTheArgumentsAsRead) {
  start();
  // Before the install, with no app installed, the keys wait for the key-save job.
  EXPECT_EQ(invoke("save_keys", {{"keys", {{"xai", "k2"}, {"anthropic", " k1 "}}}, {"share", true}}).value,
            (json{{"deferred", true}, {"error", nullptr}, {"log", json::array()}, {"waiting", {"anthropic", "xai"}}}));
  EXPECT_EQ(program_->engine()->pending_keys.get(),
            (PendingKeys{{{"anthropic", "k1"}, {"xai", "k2"}}, {"anthropic", "xai"}}));

  // The file lands below the sandbox folder because of the sandbox variable set in SetUp().
  const fs::path mission_file = sandbox.path() / "data/Corvantis/first-mission.json";
  EXPECT_EQ(invoke("save_mission", {{"text", "go"}}).value,
            (json{{"file", mission_file.string()}, {"willQueue", false}}));
  EXPECT_EQ(json::parse(testsupport::read_text(mission_file))["mission"], "go");
  EXPECT_EQ(error_of("save_mission", {{"text", ""}, {"window", nullptr}}), "Write a mission first");
  // A second save replaces the first mission, and the window argument ends up in the file.
  EXPECT_TRUE(invoke("save_mission", {{"text", "again"}, {"window", "now"}}).ok);
  EXPECT_EQ(json::parse(testsupport::read_text(mission_file))["window"], "now");

  // The sources are made and passed as b, then a, to show that the answer keeps the caller's order
  // and does not sort by name.
  for (const char* name : {"b", "a"}) {
    fs::create_directories(sandbox.path() / "src" / name);
    testsupport::write_text(sandbox.path() / "src" / name / "SKILL.md", name);
  }
  EXPECT_EQ(invoke("import_skills", {{"sources", {(sandbox.path() / "src/b").string(), (sandbox.path() / "src/a").string()}}})
                .value,
            (json{"b (1 file(s))", "a (1 file(s))"}));
  // The skill is copied into the sandbox's own home folder, so the test leaves the real one alone.
  EXPECT_EQ(testsupport::read_text(sandbox.path() / "home/.claude/skills/a/SKILL.md"), "a");
  EXPECT_EQ(invoke("import_agents", {{"sources", json::array()}}).value, json::array());
  EXPECT_EQ(error_of("launch"), "Couldn't find the installed app to launch");
}

// What the key fields hold is kept in the installer's memory for a page that reloads: read back
// as typed, never written to a file; a save takes its keys out, and the tick says how it fared.
TEST_F(CommandsTest, TypedKeysAreHeldInMemoryForAPageThatReloads) {
  start();
  EXPECT_EQ(invoke("held_keys").value, json::object());
  // A key made of spaces alone is dropped, while " sk-typed-1 " keeps its spaces, because the page
  // has to show again what was typed.
  EXPECT_EQ(invoke("hold_keys", {{"keys", {{"openai", " sk-typed-1 "}, {"xai", "  "}, {"google", "AIza-typed"}}}}).value,
            nullptr);
  EXPECT_EQ(invoke("held_keys").value, (json{{"google", "AIza-typed"}, {"openai", " sk-typed-1 "}}));
  // Saving openai removes it from the held keys, although the saved text lacks the spaces of the
  // held one. The google key was not part of the save and stays.
  ASSERT_TRUE(invoke("save_keys", {{"keys", {{"openai", "sk-typed-1"}}}, {"share", false}}).ok);
  EXPECT_EQ(invoke("held_keys").value, (json{{"google", "AIza-typed"}}));
  const json keys = invoke("snapshot").value["keys"];
  EXPECT_EQ(keys["state"], "pending");
  // The snapshot lists the provider's name and not its key.
  EXPECT_EQ(keys["providers"], json{"openai"});
  // Both typed keys contain the word typed, so one search over all regular files in the sandbox
  // finds either of them, wherever it might have been written.
  for (const auto& entry : fs::recursive_directory_iterator(sandbox.path())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(testsupport::read_text(entry.path()).find("typed"), std::string::npos) << entry.path();
  }
}

TEST_F(CommandsTest, SetMiniMovesTheWindowToTheCornerAndBack) {
  start();
  ASSERT_TRUE(invoke("set_mini", {{"on", true}}).ok);
  auto mini = app_->record("main");
  EXPECT_EQ(mini->inner_size.width, 400);
  EXPECT_EQ(mini->inner_size.height, 104);
  EXPECT_FALSE(mini->resizable);
  EXPECT_TRUE(mini->always_on_top);
  EXPECT_FALSE(mini->min_inner_size);
  EXPECT_FALSE(mini->decorated);
  // x is 3024 - 400 * 2 - 18 * 2 = 2188 and y is 50 + 1914 - 104 * 2 - 18 * 2 = 1720: the work
  // area's far corner, less the window and a margin of 18, both scaled by 2.
  EXPECT_EQ(mini->position, (platform::shell::PhysicalPosition{2188, 1720}));
  EXPECT_EQ(mini->anchor, platform::shell::Anchor::bottom_right);
  ASSERT_TRUE(invoke("set_mini", {{"on", true}}).ok);  // twice is once
  EXPECT_EQ(app_->record("main")->position, (platform::shell::PhysicalPosition{2188, 1720}));

  // Leaving restores the fixed full size and centers the window; it does not return to an earlier
  // position.
  ASSERT_TRUE(invoke("set_mini", {{"on", false}}).ok);
  auto back = app_->record("main");
  EXPECT_EQ(back->inner_size.width, 1180);
  EXPECT_EQ(back->inner_size.height, 720);
  EXPECT_TRUE(back->resizable);
  EXPECT_FALSE(back->always_on_top);
  EXPECT_TRUE(back->centered);
  EXPECT_TRUE(back->decorated);
  ASSERT_TRUE(back->min_inner_size);
  EXPECT_EQ(back->min_inner_size->width, 940);
  // The minimum goes before the window shrinks and comes back before it grows; the frame goes
  // before it shrinks and comes back before it grows; the full window comes back with the focus.
  const std::string enter[] = {"set_min_size none", "set_resizable false", "set_decorations false",
                               "set_size 400x104", "set_always_on_top true", "set_position 2188,1720 bottom_right"};
  const std::string leave[] = {"set_always_on_top false", "set_resizable true", "set_decorations true",
                               "set_min_size 940x620", "set_size 1180x720", "center", "focus"};
  std::vector<std::string> expected = {"set_title"};
  // The second call repeats every step instead of being skipped, so the steps appear twice in the
  // record while the window ends up the same.
  for (int i = 0; i < 2; ++i) expected.insert(expected.end(), std::begin(enter), std::end(enter));
  expected.insert(expected.end(), std::begin(leave), std::end(leave));
  // The record keeps the calls in order, so swapping two steps fails here even when the final
  // state is the same.
  EXPECT_EQ(back->operations, expected);
}

TEST_F(CommandsTest, ClosingTheWindowCancelsEveryDownload) {
  start();
  auto engine = program_->engine();
  // A job made by hand and placed among the engine's jobs, so the test has something to cancel
  // without starting a real download.
  auto job = std::make_shared<FetchJob>("app", Artifact{}, ArtifactSource{}, false, 0);
  engine->jobs.with([&](auto& jobs) { jobs["app/a.bin"] = job; });
  ASSERT_TRUE(app_->simulate_close_request("main"));
  // The close is handled apart from this thread, hence the wait. The test shares ownership of the
  // job and can read the flag even if the engine drops it.
  EXPECT_TRUE(testsupport::eventually([&] { return job->counters->cancel.load(); }));
  EXPECT_TRUE(testsupport::eventually([&] { return app_->record("main")->closed; }));  // the close went ahead
}

// The window's plain page (after its page ended three times) says what became of the install:
// still running, finished, or finished with errors (which the title says too).
TEST_F(CommandsTest, ThePlainPageAndTheTitleSayHowTheInstallEnded) {
  struct Case {
    // An empty list and no list differ: the empty one means the milestone came with no failures,
    // none means the install is still running.
    std::optional<std::vector<std::string>> failed;  // the all-done milestone's; none: not reached
    std::string plain;
    std::string title;
  } cases[] = {
      {std::nullopt, "Close the window and rerun to resume; finished parts are kept.", "Test Setup"},
      {std::vector<std::string>{}, "The install has finished: everything is in place. You can close this window.",
       "Test Setup"},
      {std::vector<std::string>{"app"},
       "The install has finished with errors: 1 component failed. Close the window and rerun to retry; finished "
       "parts are kept.",
       "Test Setup — finished with errors"},
  };
  // Each case needs a fresh window, because the milestone and the ended pages of one case would
  // otherwise carry over into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title + " / " + c.plain);
    start();
    if (c.failed) {
      // The milestone goes through the engine's own sink, the path on which the window hears of
      // the engine's events. Its second value says whether all went well and is true for an empty
      // list.
      program_->engine()->sink->emit(InstallMilestone{"all-done", c.failed->empty(), *c.failed, 5});
    }
    // The third end of the page is the one that makes the window give up on it and show the plain
    // page.
    for (int i = 0; i < 3; ++i) app_->simulate_page_end("main", platform::shell::PageEndReason::crashed);
    EXPECT_TRUE(testsupport::eventually([&] {
      const auto r = app_->record("main");
      return r->plain_page.find(c.plain) != std::string::npos && r->title == c.title;
    })) << app_->record("main")->plain_page << "\n" << app_->record("main")->title;
    stop();
    // The old promise has been used up by stop(), and the next start() needs one whose future has
    // not been taken.
    release_ = {};
  }
}

TEST(WindowEmitterLog, WarningsAndErrorsGoToTheLogOneLineEachAndNothingElseDoes) {
  std::ostringstream log;
  // The log goes to a string stream, so the exact lines can be compared. Of the five events below,
  // the warning and the error must appear, in order, and the component's name goes before the
  // message when there is one.
  WindowEmitter emitter({}, "Test Setup", log);
  emitter.emit(LogEvent{"info", std::nullopt, "Booting", 1});
  emitter.emit(LogEvent{"warn", std::nullopt, "Live manifest refused: not JSON; the built-in manifest stays", 2});
  emitter.emit(LogEvent{"ok", std::string("app"), "installed", 3});
  emitter.emit(LogEvent{"error", std::string("voices"), "voices.bin: checksum mismatch", 4});
  emitter.emit(InstallMilestone{"all-done", false, {"voices"}, 5});
  EXPECT_EQ(log.str(),
            "corvantis-platform-installer: Live manifest refused: not JSON; the built-in manifest stays\n"
            "corvantis-platform-installer: voices: voices.bin: checksum mismatch\n");
}

TEST(CommandLayerState, CommandsThatNeedTheEngineSayItIsNotManaged) {
  base::async::TaskRunner runtime({.workers = 1, .blocking_threads = 1, .clock = nullptr});
  platform::FakeEnv env;
  // No engine is handed to this layer, so a command that needs one has to be answered with an
  // error.
  CommandLayer layer(runtime, env);
  for (const std::string name : {"boot", "snapshot", "launch"}) {
    auto answer = std::make_shared<std::promise<PageAnswer>>();
    platform::shell::CommandCall call{name, json::object(), {},
                                      std::make_shared<platform::shell::CommandReply>(
                                          [answer](PageAnswer a) { answer->set_value(std::move(a)); })};
    // dispatch() is true because the name is known. That the command cannot run is told through
    // the reply and not through this result.
    ASSERT_TRUE(layer.dispatch(call));
    // From here on the test holds no reference to the reply, so an answer still to come depends on
    // what the layer itself holds.
    call.reply.reset();
    auto got = answer->get_future().get();
    EXPECT_EQ(got.error, "state not managed for field `eng` on command `" + name +
                             "`. You must call `.manage()` before using this command");
  }
  auto answer = std::make_shared<std::promise<PageAnswer>>();
  // set_mini needs a window and not the engine, so on the same layer it fails with a different
  // message. The empty third value means that the call comes from no window.
  platform::shell::CommandCall call{"set_mini", {{"on", true}}, {},
                                    std::make_shared<platform::shell::CommandReply>(
                                        [answer](PageAnswer a) { answer->set_value(std::move(a)); })};
  ASSERT_TRUE(layer.dispatch(call));
  call.reply.reset();
  EXPECT_EQ(answer->get_future().get().error, "current webview is not a WebviewWindow");
}

TEST(MiniPosition, TheStripSitsInTheWorkAreasCornerInWholePhysicalPixels) {
  // The position is the work area's origin plus its size, less 400 by 104 times the scale, less a
  // margin of 18 times the scale with the fraction cut off. At scale 1 this gives 1920 - 400 - 18
  // = 1502 and 1080 - 104 - 18 = 958. A work area that starts at -1920 shifts x to -418, so
  // negative results are valid.
  struct Case {
    platform::shell::Monitor monitor;
    platform::shell::PhysicalPosition at;
  } cases[] = {
      {{0, 50, 3024, 1914, 2}, {2188, 1720}},
      {{0, 0, 1920, 1080, 1}, {1502, 958}},
      {{0, 0, 2000, 1000, 1.25}, {2000 - 500 - 22, 1000 - 130 - 22}},  // 22.5 truncates
      {{-1920, 0, 1920, 1080, 1}, {-418, 958}},                         // a monitor left of the main one
      {{100, 30, 1600, 870, 1.5}, {100 + 1600 - 600 - 27, 30 + 870 - 156 - 27}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mini_position(c.monitor), c.at) << c.monitor.width << "x" << c.monitor.height << "@" << c.monitor.scale;
  }
}

TEST(PayloadFolder, SetOnlyWhenUnsetAndTheBundleCarriesOne) {
  testsupport::TempDir root{"qb-payload-dir"};
  // One folder stands for a bundle that carries a payload and the other for one that does not.
  fs::create_directories(root.path() / "with" / "payload");
  fs::create_directories(root.path() / "without");
  platform::FakeEnv env;
  EXPECT_EQ(payload_dir_to_set(env, root.path() / "with"), (root.path() / "with" / "payload").string());
  EXPECT_EQ(payload_dir_to_set(env, root.path() / "without"), std::nullopt);
  // With no bundle folder known there is nothing to look in, so nothing is set.
  EXPECT_EQ(payload_dir_to_set(env, std::nullopt), std::nullopt);
  // Once the variable is present it is left alone, even though this bundle has a payload folder.
  env.vars["CORVANTIS_PAYLOAD_DIR"] = "";
  EXPECT_EQ(payload_dir_to_set(env, root.path() / "with"), std::nullopt);
}

}  // namespace
}  // namespace installer
