#include "installer/src/run/install_run.h"

#include <gtest/gtest.h>

#include "base/async/watch.h"
#include "installer/src/engine/snapshot.h"
#include "installer/src/run/commit.h"
#include "installer/tests/support/engine_fixture.h"
#include "installer/tests/support/fake_tools.h"
#include "platform/env/fake_env.h"
#include "tests/support/eventually.h"

namespace installer {
namespace {

using namespace std::chrono_literals;
using installertest::artifact;
using installertest::component;
using installertest::FakeTools;
using installertest::manifest_of;
using Strings = std::vector<std::string>;

class InstallRunTest : public installertest::EngineFixture {
 protected:
  void SetUp() override {
    fakes.add("osascript", installertest::kOsascriptRunsTheLine);
    fakes.add("tar");
    // The administrator helper keeps each task it is given; a task naming a package listed in
    // the file "refuse" fails as apt-get would.
    const std::string root = fakes.root().string();
    // The number of tasks already kept names the next one, so the first becomes task-0.json. Each
    // line of "refuse" is a fixed text searched for in the task, whose path is the second
    // argument. The closing "exit 0" is needed because the test before it ends with a non-zero
    // status when nothing is refused.
    fakes.add("helper", "n=$(ls '" + root + "' | grep -c '^task-'); cp \"$2\" '" + root + "/task-'$n.json\n"
                        "[ -f '" + root + "/refuse' ] && grep -qFf '" + root + "/refuse' \"$2\" && "
                        "{ echo 'E: Unmet dependencies' >&2; exit 1; }; exit 0");
    // The helper command falls back to the executable's path when APPIMAGE is not set, so
    // administrator tasks reach the script above.
    env.executable = fakes.dir() / "helper";
  }
  // Commits `wanted` and drives the run to its all-done milestone (sent after that milestone's key
  // save).
  void install(const Strings& wanted) {
    // No models folder is given, so the default path stays.
    ASSERT_TRUE(engine_commit(engine, wanted, std::nullopt).ok());
    ASSERT_TRUE(drive_until([&] {
      for (const auto& m : milestones()) {
        if (m["kind"] == "all-done") return true;
      }
      return false;
    }));
  }
  // Reads task-0.json, task-1.json and so on up to the first missing number, which gives the tasks
  // in the order in which the helper got them.
  Strings tasks() const {
    Strings out;
    for (int i = 0; std::filesystem::exists(fakes.root() / ("task-" + std::to_string(i) + ".json")); ++i) {
      out.push_back(testsupport::read_text(fakes.root() / ("task-" + std::to_string(i) + ".json")));
    }
    return out;
  }
  std::string final_of(const std::string& id) {
    const ComponentStatus s = component_status(*engine, id);
    return std::string(phase_name(s.phase)) + " " + s.msg;
  }
  // Every artifact of the manifest already downloaded (the cache holds each one).
  void download_all() {
    for (const auto& c : engine->manifest.get().components) {
      // An artifact without a size gets its own file name as content; for one with a size the
      // content is left to put_in_cache.
      for (const auto& a : c.artifacts) put_in_cache(a, a.size ? std::nullopt : std::optional<std::string>(a.file));
    }
  }
  // The path under which the run finds a cached package, needed to spell out the expected tasks
  // exactly.
  std::string deb(const std::string& file) const {
    return (sandbox.path() / "cache/Corvantis/installer/mac-m1" / file).string();
  }
  // opencode's settings file, where the key-save job of a manifest with an opencode key store
  // writes the keys; "" until it exists.
  std::string saved_keys() const {
    const auto file = sandbox.path() / "home/.config/opencode/opencode.json";
    if (!std::filesystem::exists(file)) return "";
    return nlohmann::json::parse(testsupport::read_text(file))["provider"].dump();
  }
  static Manifest with_key_store(Manifest m) {
    KeyStoreTarget opencode;
    opencode.format = "opencode";
    m.keys.stores = {opencode};
    return m;
  }
  void pend_key(const std::string& provider, const std::string& key) {
    // Replaces whatever was pending and does not add to it. A key from an earlier call that is
    // still in the settings file has therefore been kept there by the save.
    engine->pending_keys.set(PendingKeys{{{provider, key}}, {}});
  }

  FakeTools fakes;
};

// Holds the engine's file work on opencode's folder (the key-save job's) until the test opens
// the gate, and says when it got there.
class GatedFiles : public base::ForwardingFileOps {
 public:
  GatedFiles() : ForwardingFileOps(base::posix_file_ops()) {}
  base::Result<std::unique_ptr<base::FileLock>> lock_dir(const std::filesystem::path& dir) override {
    if (dir.filename() == "opencode" && armed.load()) {
      // Set before the wait, so the test can see that the key save has arrived while it is still
      // blocked.
      reached = true;
      std::unique_lock lock(mu_);
      (void)open_cv_.wait_for(lock, std::chrono::seconds(60), [&] { return open_; });  // a bound against a hang
    }
    // The mutex is released at the end of the block above, so it is not held during the real
    // locking.
    return ForwardingFileOps::lock_dir(dir);
  }
  void open() {
    std::lock_guard lock(mu_);
    // Changed under the mutex, so a thread about to wait cannot miss it. It stays true, and later
    // calls pass straight through.
    open_ = true;
    open_cv_.notify_all();
  }
  std::atomic<bool> armed{false};
  std::atomic<bool> reached{false};

 private:
  std::mutex mu_;
  std::condition_variable open_cv_;
  bool open_ = false;
};

TEST_F(InstallRunTest, AnEmptyPlanReachesBothMilestonesAtOnceWithThePendingKeysWritten) {
  build(with_key_store(manifest_of({component("unwanted")})));
  pend_key("openai", "sk-1");
  install({});
  EXPECT_EQ(final_of("unwanted"), "skipped Not selected");
  auto m = milestones();
  ASSERT_EQ(m.size(), 2u);
  // The second milestone may carry the same time as the first, since the fake clock need not move
  // between them.
  EXPECT_LE(m[0]["t"].get<std::uint64_t>(), m[1]["t"].get<std::uint64_t>());
  m[0]["t"] = m[1]["t"] = 0;  // the time is what the fake clock reads; the rest is exact
  EXPECT_EQ(m[0].dump(), R"({"appInPlace":false,"failed":[],"kind":"core-ready","ok":true,"t":0})");
  EXPECT_EQ(m[1].dump(), R"({"appInPlace":false,"failed":[],"kind":"all-done","ok":true,"t":0})");
  EXPECT_EQ(saved_keys(), R"({"openai":{"options":{"apiKey":"sk-1"}}})");
  // The keys were written before the first milestone went out.
  const auto events = sink->events();
  const auto written = std::find_if(events.begin(), events.end(), [](const auto& e) {
    return e.name == "engine:log" && e.payload["comp"] == "keys";
  });
  const auto first_milestone = std::find_if(events.begin(), events.end(), [](const auto& e) {
    return e.name == "engine:milestone";
  });
  // Compares positions in the list of events. If the keys had not been logged, the search would
  // end behind the last event and this would fail as well.
  EXPECT_LT(written, first_milestone);
}

TEST_F(InstallRunTest, EachComponentEndsWithTheOutcomeOfItsArtifactsAndRequirements) {
  Component bare = component("bare");
  Component have = component("have");
  have.artifacts = {artifact("have.bin", "store")};
  Component tool = component("tool");
  tool.artifacts = {artifact("tool.zip", "none")};
  tool.artifacts[0].label = "Tool";
  Component broken = component("broken");
  broken.artifacts = {artifact("b.bin", "none")};
  // "broken" is not asked for below; it joins the plan because this component requires it.
  Component needs = component("needs", {"broken"});
  // There is no component "ghost" in the manifest, so the message can give just the id, where the
  // one for "needs" gives a name.
  Component ghostly = component("ghostly", {"ghost"});
  build(manifest_of({bare, have, tool, broken, needs, ghostly}));
  download_all();
  // The model file lies where it is placed already.
  const auto placed = std::filesystem::path(paths_snapshot(*engine).models) / "have.bin";
  std::filesystem::create_directories(placed.parent_path());
  // The file is in the models folder before the run, which is why the component ends as "Already
  // installed".
  testsupport::write_text(placed, "have");
  // Gives the job a failed outcome in advance, which counts even though download_all has put the
  // file in the cache.
  preset("broken", "b.bin", FetchOutcome(base::err("b.bin: HTTP 404")));
  install({"bare", "have", "tool", "needs", "ghostly"});

  EXPECT_EQ(final_of("bare"), "done Installed");
  EXPECT_EQ(final_of("have"), "done Already installed");
  EXPECT_EQ(final_of("tool"), "done Ready");
  EXPECT_EQ(final_of("broken"), "error b.bin: HTTP 404");
  EXPECT_EQ(final_of("needs"), "skipped Needs Name of broken");
  EXPECT_EQ(final_of("ghostly"), "skipped Needs ghost");
  const Strings all = phases();
  Strings of_tool;
  for (const auto& p : all) {
    if (p.starts_with("tool ")) of_tool.push_back(p);
  }
  EXPECT_EQ(of_tool, (Strings{"tool queued Queued", "tool waiting Waiting for download", "tool installing Installing",
                              "tool done Ready"}));
  // Only the component that installed something and the one that failed write a line; bare,
  // already installed and skipped ones stay silent.
  EXPECT_EQ(logs(), (Strings{"ok tool Tool — Ready", "error broken b.bin: HTTP 404"}));
  const auto m = milestones();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0]["kind"], "core-ready");
  EXPECT_EQ(m[0]["ok"], false);
  // Skipped components are not listed as failed, although a failure caused one of them to be
  // skipped.
  EXPECT_EQ(m[1]["failed"], nlohmann::json::parse(R"(["broken"])"));
  // A job's own phase stops at installing; "done" belongs to the component.
  EXPECT_EQ(engine->jobs.get().at("tool/tool.zip")->phase(), Phase::installing);
}

TEST_F(InstallRunTest, CoreReadyComesOnceTheCoreIsFinalWhileBackgroundComponentsGoOn) {
  Component app = component("app");
  app.artifacts = {artifact("App.dmg", "none")};
  Component models = component("models");
  models.background = true;
  models.artifacts = {artifact("m.bin", "none")};
  Component failing = component("failing");
  failing.background = true;
  failing.artifacts = {artifact("f.bin", "none")};
  build(with_key_store(manifest_of({failing, models, app})));
  download_all();
  // Without an outcome this job keeps "models" waiting, and with it the all-done milestone,
  // although the file is in the cache.
  const auto held = preset("models", "m.bin");
  preset("failing", "f.bin", FetchOutcome(base::err("f.bin: cancelled")));
  pend_key("openai", "sk-1");
  ASSERT_TRUE(engine_commit(engine, {"failing", "models", "app"}, std::nullopt).ok());
  ASSERT_TRUE(drive_until([&] { return engine->core_ready.load(); })) << testing::PrintToString(phases());
  ASSERT_TRUE(drive_until([&] { return final_of("failing").starts_with("error"); }));
  EXPECT_FALSE(engine->all_done.load());
  EXPECT_EQ(saved_keys(), R"({"openai":{"options":{"apiKey":"sk-1"}}})");  // core-ready's key save
  auto core_ready = milestones().at(0);
  core_ready.erase("t");
  // The background failure does not touch this milestone: ok stays true and the list empty.
  // All-done reports it further down.
  EXPECT_EQ(core_ready.dump(), R"({"appInPlace":false,"failed":[],"kind":"core-ready","ok":true})");

  pend_key("xai", "xk-2");  // saved meanwhile: all-done's key save writes it
  held->result.set(FetchOutcome(FetchedFile{"/dl/m.bin", true}));
  ASSERT_TRUE(drive_until([&] { return engine->all_done.load(); }));
  // The second save merges: the pending set then held just the xai key, and the openai key written
  // at core-ready is still there.
  EXPECT_EQ(saved_keys(), R"({"openai":{"options":{"apiKey":"sk-1"}},"xai":{"options":{"apiKey":"xk-2"}}})");
  const auto m = milestones();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[1]["kind"], "all-done");
  EXPECT_EQ(m[1]["ok"], false);
  EXPECT_EQ(m[1]["failed"], nlohmann::json::parse(R"(["failing"])"));
}

// Each milestone says whether the installed app is where the launch looks for it, as it is then;
// the snapshot keeps the last answer for a page that comes back.
TEST_F(InstallRunTest, EachMilestoneSaysWhetherTheAppIsWhereTheLaunchLooks) {
  Component app = component("app");
  app.required = true;
  Component later = component("later");
  later.background = true;
  later.artifacts = {artifact("l.bin", "none")};
  Manifest m = manifest_of({app, later});
  // The first path does not exist, so the answer depends on the second one, once {home} has been
  // replaced by the home folder.
  m.launch.macos_paths = {"/nonexistent/Q.app", "{home}/Applications/Q.app"};
  build(std::move(m));
  // Holds back all-done, so that the app can be put in place between the two milestones.
  const auto held = preset("later", "l.bin");
  ASSERT_TRUE(engine_commit(engine, {"later"}, std::nullopt).ok());
  ASSERT_TRUE(drive_until([&] { return milestones().size() == 1; }));
  EXPECT_EQ(milestones()[0]["appInPlace"], false);
  EXPECT_FALSE(build_snapshot(*engine).app_in_place);

  // An empty folder of that name is enough, since the question is whether the path exists.
  std::filesystem::create_directories(paths_snapshot(*engine).home + "/Applications/Q.app");
  held->result.set(FetchOutcome(FetchedFile{"/dl/l.bin", true}));
  ASSERT_TRUE(drive_until([&] { return milestones().size() == 2; }));
  EXPECT_EQ(milestones()[1]["appInPlace"], true);
  // The snapshot gave false after the first milestone, so the later answer has replaced the
  // earlier one.
  EXPECT_TRUE(build_snapshot(*engine).app_in_place);
}

TEST_F(InstallRunTest, TheAllDoneFlagGoesUpOnlyOnceItsKeySaveAndMilestoneAreThrough) {
  GatedFiles files;
  env.file_ops = &files;
  Component app = component("app");
  app.artifacts = {artifact("App.dmg", "none")};
  Component models = component("models");
  models.background = true;
  models.artifacts = {artifact("m.bin", "none")};
  build(with_key_store(manifest_of({app, models})));
  download_all();
  const auto held = preset("models", "m.bin");
  ASSERT_TRUE(engine_commit(engine, {"app", "models"}, std::nullopt).ok());
  // The core-ready flag goes up before its key save and milestone: the gate is armed only once
  // those are through, so it holds all-done's key save and not core-ready's.
  ASSERT_TRUE(drive_until([&] { return milestones().size() == 1; }));
  // All-done's key save has keys to write and waits in its file work until the test opens it.
  files.armed = true;
  pend_key("openai", "sk-1");
  held->result.set(FetchOutcome(FetchedFile{"/dl/m.bin", true}));
  ASSERT_TRUE(drive_until([&] { return files.reached.load(); }));
  // The save is blocked at this point. A flag raised before it would let a page believe that the
  // run was over while the keys were still unwritten.
  EXPECT_FALSE(engine->all_done.load());
  EXPECT_FALSE(build_snapshot(*engine).all_done);
  // Still just core-ready: the all-done milestone, too, waits behind the key save.
  EXPECT_EQ(milestones().size(), 1u);

  files.open();
  ASSERT_TRUE(drive_until([&] { return engine->all_done.load(); }));
  EXPECT_EQ(saved_keys(), R"({"openai":{"options":{"apiKey":"sk-1"}}})");
  const auto m = milestones();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[1]["kind"], "all-done");
  EXPECT_TRUE(build_snapshot(*engine).all_done);
}

TEST_F(InstallRunTest, DebianPackagesAloneFormOneBatchAndWithOtherArtifactsGoOneByOne) {
  Component batch = component("batch");
  batch.artifacts = {artifact("a.deb", "deb"), artifact("b.deb", "deb"), artifact("c.deb", "deb")};
  // Sizes of 10, 20 and 30 MB give each job a total of its own, against which its verified bytes
  // are compared at the end.
  for (std::size_t i = 0; i < 3; ++i) batch.artifacts[i].size = (i + 1) * 10'000'000;
  Component mixed = component("mixed");
  // The zip keeps this component from being a batch, so d.deb and e.deb go to the helper as
  // separate tasks. The final text comes from the last artifact, hence "Unpacked".
  mixed.artifacts = {artifact("d.deb", "deb"), artifact("e.deb", "deb"), artifact("w.zip", "zip")};
  Component single = component("single");
  single.artifacts = {artifact("s.deb", "deb")};
  build(manifest_of({batch, mixed, single}));
  download_all();
  install({"batch", "mixed", "single"});

  EXPECT_EQ(final_of("batch"), "done 3 packages installed");
  EXPECT_EQ(final_of("mixed"), "done Unpacked");
  EXPECT_EQ(final_of("single"), "done Package installed");
  // Four tasks for six packages: one for the batch, two for the mixed component and one for the
  // single package.
  EXPECT_EQ(tasks(), (Strings{R"({"ops":[{"op":"apt","debs":[")" + deb("a.deb") + R"(",")" + deb("b.deb") + R"(",")" +
                                  deb("c.deb") + R"("]}]})",
                              R"({"ops":[{"op":"apt","debs":[")" + deb("d.deb") + R"("]}]})",
                              R"({"ops":[{"op":"apt","debs":[")" + deb("e.deb") + R"("]}]})",
                              R"({"ops":[{"op":"apt","debs":[")" + deb("s.deb") + R"("]}]})"}));
  for (const char* f : {"a.deb", "b.deb", "c.deb"}) {
    const auto job = engine->jobs.get().at(std::string("batch/") + f);
    // The helper handles the batch as one, yet each package's own progress has to end at its full
    // size.
    EXPECT_EQ(job->counters->verified.load(), job->counters->total.load()) << f;
  }
  EXPECT_EQ(logs().at(0), "ok batch 3 packages installed");
}

TEST_F(InstallRunTest, AFailedPackageComponentIsRetriedInOneBatchWithItsFallback) {
  Component c = component("c", {}, 10);
  c.fallback_with = "f";
  c.artifacts = {artifact("c.deb", "deb")};
  Component f = component("f", {}, 20);
  f.artifacts = {artifact("f1.deb", "deb"), artifact("f2.deb", "deb")};
  build(manifest_of({c, f}));
  download_all();
  // The pattern spans the whole list with c.deb as its single entry. It matches the first attempt
  // but not the retry, whose list begins with f1.deb.
  testsupport::write_text(fakes.root() / "refuse", "\"debs\":[\"" + deb("c.deb") + "\"]");  // c alone fails
  install({"c", "f"});

  EXPECT_EQ(final_of("c"), "done 3 packages installed");
  // "f" ends as installed through c's retry and gets no task of its own, although it comes later
  // in the plan.
  EXPECT_EQ(final_of("f"), "done Installed with Name of c");
  const Strings t = tasks();
  ASSERT_EQ(t.size(), 2u);  // c alone, then f's and c's packages; f is not installed again
  EXPECT_EQ(t[1], R"({"ops":[{"op":"apt","debs":[")" + deb("f1.deb") + R"(",")" + deb("f2.deb") + R"(",")" +
                      deb("c.deb") + R"("]}]})");
  const std::string failure = (fakes.dir() / "helper").string() + " exited with code 1: E: Unmet dependencies";
  // The failed attempt is logged as a warning and not as an error, since the retry can still
  // succeed, as it does here.
  EXPECT_EQ(logs(), (Strings{"warn c " + failure + " — retrying together with Name of f"}));
  Strings of_c;
  for (const auto& p : phases()) {
    if (p.starts_with("c ")) of_c.push_back(p);
  }
  // Compares just the last three entries, which belong to the retry; those of the first attempt
  // come before them.
  EXPECT_EQ(Strings(of_c.end() - 3, of_c.end()),
            (Strings{"c waiting Waiting for Name of f", "c installing Installing packages", "c done 3 packages installed"}));
}

TEST_F(InstallRunTest, TheFallbackIsOnlyTriedForComponentsMadeOfPackagesAndPlannedFallbacks) {
  Component mixed = component("mixed", {}, 10);
  // Its fallback is in the plan, but the zip among its artifacts rules out a retry in one batch.
  mixed.fallback_with = "f";
  mixed.artifacts = {artifact("m.deb", "deb"), artifact("m.zip", "zip")};
  Component unplanned = component("unplanned", {}, 10);
  // This one consists of packages alone, but "g" is not among the installed components, so there
  // is nothing to retry with.
  unplanned.fallback_with = "g";
  unplanned.artifacts = {artifact("u.deb", "deb")};
  Component f = component("f", {}, 20);
  f.artifacts = {artifact("f.deb", "deb")};
  Component g = component("g", {}, 20);
  g.artifacts = {artifact("g.deb", "deb")};
  build(manifest_of({mixed, unplanned, f, g}));
  download_all();
  // Two lines, so two patterns: a task that names either package is refused, whatever else it
  // lists.
  testsupport::write_text(fakes.root() / "refuse", deb("m.deb") + "\n" + deb("u.deb"));
  install({"mixed", "unplanned", "f"});
  const std::string failure = (fakes.dir() / "helper").string() + " exited with code 1: E: Unmet dependencies";
  EXPECT_EQ(final_of("mixed"), "error " + failure);
  EXPECT_EQ(final_of("unplanned"), "error " + failure);
  EXPECT_EQ(final_of("f"), "done Package installed");
  // Without a retry the failures are logged at once as errors, and "f" is installed in the normal
  // way.
  EXPECT_EQ(logs(), (Strings{"error mixed " + failure, "error unplanned " + failure, "ok f f.deb — Package installed"}));
}

TEST(DebProgressTicker, SpreadsTheBatchesBytesOverThePackagesInOrder) {
  platform::FakeEnv env;
  base::async::TaskRunner runtime{{.workers = 1, .blocking_threads = 1, .clock = env.fake_clock}};
  std::vector<std::shared_ptr<FetchJob>> jobs;
  for (std::uint64_t mb : {10, 20, 30}) {
    jobs.push_back(std::make_shared<FetchJob>("c", Artifact{}, ArtifactSource{}, false, mb * 1'000'000));
  }
  auto batch = std::make_shared<ByteCounters>();
  // 25 MB fill the first package's 10 MB, leave 15 of the second's 20 and nothing for the third.
  batch->verified = 25'000'000;
  auto h = runtime.spawn(deb_progress_ticker(runtime, batch, jobs));
  ASSERT_TRUE(testsupport::eventually([&] { return jobs[1]->counters->verified.load() == 15'000'000; }));
  EXPECT_EQ(jobs[0]->counters->verified.load(), 10'000'000u);
  EXPECT_EQ(jobs[2]->counters->verified.load(), 0u);
  // More than the 60 MB of the three packages together. Each stops at its own size, so the third
  // ends at 30 MB and not at 70.
  batch->verified = 100'000'000;
  // The ticker sleeps on the fake clock, so the new figure is not spread until the clock is moved.
  env.fake_clock->advance(150ms);
  ASSERT_TRUE(testsupport::eventually([&] { return jobs[2]->counters->verified.load() == 30'000'000; }));
  // The ticker is still running here; the test cancels it and then waits for its end, so it is
  // through before the runtime goes away.
  h.cancel();
  ASSERT_TRUE(h.wait_for(10s));
}

TEST_F(InstallRunTest, WhileInstallingAComponentSaysWhatItsArtifactsMethodDoes) {
  const std::pair<std::string, std::string> rows[] = {
      {"zip", "Unpacking"},   {"tar", "Unpacking"},          {"deb", "Installing package"},
      {"dmg", "Copying to Applications"}, {"appimage", "Placing app"}, {"store", "Placing model files"},
      {"pkg", "Installing"},  {"none", "Installing"}};
  std::vector<Component> all;
  Strings ids;
  for (const auto& [method, note] : rows) {
    Component c = component("c-" + method);
    // One component per method, so each note can come from that component's artifact alone.
    c.artifacts = {artifact("a." + method, method)};
    all.push_back(c);
    ids.push_back(c.id);
  }
  build(manifest_of(all));
  download_all();
  install(ids);
  const Strings seen = phases();
  for (const auto& [method, note] : rows) {
    const std::string want = "c-" + method + " installing " + note;
    // Looks for the note among the phases passed through and does not check how the component
    // ended; the run reaches all-done even when a component fails.
    EXPECT_NE(std::find(seen.begin(), seen.end(), want), seen.end()) << want;
  }
}

}  // namespace
}  // namespace installer
