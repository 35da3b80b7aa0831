#include "installer/src/engine/snapshot.h"

#include <gtest/gtest.h>

#include "installer/tests/support/engine_fixture.h"
#include "installer/tests/support/recording_sink.h"
#include "platform/env/fake_env.h"
#include "tests/support/eventually.h"

namespace installer {
namespace {

using namespace std::chrono_literals;
using installertest::component;
using installertest::manifest_of;

// An engine without its tick task, so that only the test's snapshots sample the rate meters.
class SnapshotTest : public ::testing::Test {
 protected:
  void make(std::vector<Component> components) {
    engine = std::make_shared<Engine>(EngineDeps{runtime, env}, manifest_of(std::move(components)), Paths{},
                                      PayloadLocations{PayloadLocations::Folder{"/p"}}, nullptr, sink, false);
  }
  std::shared_ptr<FetchJob> job(const std::string& comp, const std::string& file, std::uint64_t total,
                                Phase phase = Phase::fetching) {
    Artifact a;
    a.file = file;
    auto j = std::make_shared<FetchJob>(comp, a, ArtifactSource{}, false, total);
    j->set_phase(phase);
    engine->jobs.with([&](auto& jobs) { jobs[job_key(comp, file)] = j; });
    return j;
  }
  nlohmann::json row(const std::string& id) {
    const nlohmann::json snap = snapshot_json(build_snapshot(*engine));
    for (const auto& r : snap["comps"]) {
      if (r["id"] == id) return r;
    }
    return nullptr;
  }

  platform::FakeEnv env;
  std::shared_ptr<installertest::RecordingSink> sink = std::make_shared<installertest::RecordingSink>();
  base::async::TaskRunner runtime{{.workers = 1, .blocking_threads = 1, .clock = env.fake_clock}};
  std::shared_ptr<Engine> engine;
};

TEST_F(SnapshotTest, RowsShowEachComponentWithItsBytesAndTheSignatureSumsThemUp) {
  make({component("a"), component("b"), component("c")});
  set_phase(*engine, "b", Phase::queued, "Queued");
  auto b = job("b", "b.bin", 1'000'000);
  b->counters->done = 3 * 65536 + 5;
  b->counters->verified = 65536;
  set_phase(*engine, "c", Phase::skipped, "Not selected");
  auto c = job("c", "c.bin", 200, Phase::idle);
  c->counters->done = 300;  // more than announced: the total follows

  const nlohmann::json snap = snapshot_json(build_snapshot(*engine));
  EXPECT_EQ(snap["comps"][0].dump(),
            R"({"done":0,"elapsedMs":null,"eta":null,"id":"a","lastTry":false,"msg":"","phase":"idle","rate":0.0,"retry":null,"stalled":false,"total":0,"verified":0})");
  EXPECT_EQ(snap["comps"][1]["phase"], "fetching");
  EXPECT_EQ(snap["comps"][2]["total"], 300);
  EXPECT_EQ(snap["sig"], "a:Idle:0:0:0|b:Fetching:3:1:6|c:Skipped:0:0:12|");
  EXPECT_EQ(snap["totals"].dump(), R"({"done":196613,"eta":null,"rate":0.0,"total":1000000})");
  // Before commit every component not marked background counts as core.
  EXPECT_EQ(snap["core"]["total"], 1'000'000);
  const std::string head =
      R"({"allDone":false,"allDoneAt":null,"appInPlace":false,"appRunning":false,"committed":false,"committedAt":null,"com)";
  EXPECT_EQ(snap.dump().substr(0, head.size()), head);

  b->counters->done = 1'000'000;  // all in: shown as queued again until the run moves it on
  EXPECT_EQ(row("b")["phase"], "queued");
}

TEST_F(SnapshotTest, TheRateIsSmoothedSampledNoMoreThanFiveTimesASecondAndFadesOnceTheTransferIsDone) {
  make({component("d")});
  auto d = job("d", "d.bin", 10'000'000);
  EXPECT_EQ(row("d")["rate"], 0.0);  // the first sample only sets the start
  env.fake_clock->advance(100ms);
  d->counters->done = 100;
  EXPECT_EQ(row("d")["rate"], 0.0);  // too soon to measure
  env.fake_clock->advance(1000ms);
  d->counters->done = 1'100'000;
  nlohmann::json r = row("d");
  EXPECT_EQ(r["rate"], 1'000'000.0);
  EXPECT_EQ(r["eta"], 9.0);  // 8.9 s rounded
  env.fake_clock->advance(1s);
  d->counters->done = 3'100'000;
  r = row("d");
  EXPECT_EQ(r["rate"], 1'250'000.0);  // 0.75 x 1 MB/s + 0.25 x 2 MB/s
  EXPECT_EQ(r["eta"], 6.0);
  env.fake_clock->advance(1s);
  d->counters->done = 10'000'000;
  EXPECT_EQ(row("d")["rate"], 1'331'250.0);  // (0.75 x 1.25 + 0.25 x 6.9) MB/s, halved: complete
  EXPECT_EQ(row("d")["rate"], 665'625.0);
  EXPECT_EQ(row("d")["eta"], nullptr);
}

TEST_F(SnapshotTest, ARateOfAByteASecondOrLessGivesNoTimeLeft) {
  make({component("slow")});
  auto s = job("slow", "s.bin", 1000);
  (void)build_snapshot(*engine);
  env.fake_clock->advance(2s);
  s->counters->done = 2;
  const nlohmann::json r = row("slow");
  EXPECT_EQ(r["rate"], 1.0);
  EXPECT_EQ(r["eta"], nullptr);
}

TEST_F(SnapshotTest, ElapsedTimeGrowsWhileAComponentWorksAndStopsWhenItIsFinal) {
  make({component("w")});
  set_phase(*engine, "w", Phase::queued, "Queued");
  EXPECT_EQ(row("w")["elapsedMs"], nullptr);
  set_phase(*engine, "w", Phase::waiting, "Waiting for download");
  env.fake_clock->advance(1500ms);
  EXPECT_EQ(row("w")["elapsedMs"], 1500);
  env.fake_clock->advance(500ms);
  set_phase(*engine, "w", Phase::done, "Installed");
  env.fake_clock->advance(5s);
  EXPECT_EQ(row("w")["elapsedMs"], 2000);
  EXPECT_EQ(row("w")["msg"], "Installed");
}

TEST_F(SnapshotTest, CoreTotalsFollowTheBackgroundFlagBeforeCommitAndTheCoreSetAfter) {
  Component bg = component("bg");
  bg.background = true;
  make({component("app"), bg});
  job("app", "a.bin", 10)->counters->done = 5;
  job("bg", "b.bin", 100)->counters->done = 50;
  nlohmann::json snap = snapshot_json(build_snapshot(*engine));
  EXPECT_EQ(snap["totals"]["done"], 55);
  EXPECT_EQ(snap["core"]["done"], 5);
  engine->core.set({"app", "bg"});  // the app requires bg
  engine->committed = true;
  snap = snapshot_json(build_snapshot(*engine));
  EXPECT_EQ(snap["core"]["done"], 55);
  EXPECT_EQ(snap["committed"], true);
}

// A try that moves no byte for 10 s is stalled; any byte, or leaving the fetching phase, ends the
// stall. A failed try is no stall: while the download waits for its next try, the row says which
// try comes, in how many seconds, and why the last one failed, and the stall clock starts afresh
// with the next try.
TEST_F(SnapshotTest, ATryThatMovedNoByteForTenSecondsIsStalledAndAFailedTryIsSaidWithTheNextOne) {
  make({component("s"), component("q")});
  auto s = job("s", "s.bin", 1000);
  s->counters->done = 660;
  auto q = job("q", "q.bin", 1000, Phase::idle);  // waits for its turn: never stalled
  const auto state = [&](const char* id) {
    const nlohmann::json r = row(id);
    return std::pair(r["stalled"].get<bool>(), r["retry"]);
  };
  const nlohmann::json none = nullptr;
  EXPECT_EQ(state("s"), std::pair(false, none));
  env.fake_clock->advance(9900ms);
  EXPECT_FALSE(state("s").first);
  env.fake_clock->advance(100ms);
  EXPECT_EQ(state("s"), std::pair(true, none));
  const std::string before = build_snapshot(*engine).sig;
  s->set_try_pause(TryPause{env.fake_clock->now() + 6400ms, 3, 6, "segment task: GET http://127.0.0.1:9/s.bin: HTTP 404"});
  EXPECT_NE(build_snapshot(*engine).sig, before);  // sent at the next tick
  const auto next = [](int in) {
    return nlohmann::json{{"in", in}, {"next", 3}, {"of", 6}, {"why", "HTTP 404"}};
  };
  EXPECT_EQ(state("s"), std::pair(false, next(7)));
  EXPECT_EQ(row("s")["eta"], nullptr);
  env.fake_clock->advance(5500ms);
  EXPECT_EQ(state("s"), std::pair(false, next(1)));
  env.fake_clock->advance(900ms);
  EXPECT_EQ(state("s"), std::pair(false, next(0)));
  s->set_try_pause(std::nullopt);  // the next try is on
  EXPECT_EQ(state("s"), std::pair(false, none));
  env.fake_clock->advance(9s);
  EXPECT_EQ(state("s"), std::pair(false, none));
  env.fake_clock->advance(1s);
  EXPECT_EQ(state("s"), std::pair(true, none));
  s->counters->done = 661;
  EXPECT_FALSE(state("s").first);
  env.fake_clock->advance(10s);
  EXPECT_TRUE(state("s").first);
  s->set_phase(Phase::verifying);
  EXPECT_FALSE(state("s").first);
  s->set_phase(Phase::fetching);  // counted afresh from the first snapshot that sees it
  EXPECT_FALSE(state("s").first);
  env.fake_clock->advance(9s);
  EXPECT_FALSE(state("s").first);
  env.fake_clock->advance(1s);
  EXPECT_TRUE(state("s").first);
  EXPECT_FALSE(state("q").first);
}

// A stall on a download's last try is said as such: no try follows it, whatever else of the
// component still has tries left.
TEST_F(SnapshotTest, AStallOnTheLastTrySaysSo) {
  struct Case {
    const char* name;
    std::vector<bool> last;  // each job's try is its last
    std::vector<bool> moving;
    bool stalled, last_try;
  } cases[] = {
      {"a try with tries after it", {false}, {false}, true, false},
      {"the last try", {true}, {false}, true, true},
      {"the last try, moving", {true}, {true}, false, false},
      {"two downloads, one on its last try", {false, true}, {false, false}, true, true},
      {"two downloads, the last try moving", {false, true}, {false, true}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make({component("p")});
    std::vector<std::shared_ptr<FetchJob>> jobs;
    for (std::size_t i = 0; i < c.last.size(); ++i) {
      jobs.push_back(job("p", "p" + std::to_string(i) + ".bin", 1000));
      jobs.back()->last_try = c.last[i];
    }
    (void)build_snapshot(*engine);
    for (int second = 1; second <= 10; ++second) {
      env.fake_clock->advance(1s);
      for (std::size_t i = 0; i < jobs.size(); ++i) {
        if (c.moving[i]) jobs[i]->counters->done += 10;
      }
    }
    const nlohmann::json r = row("p");
    EXPECT_EQ(r["stalled"], c.stalled);
    EXPECT_EQ(r["lastTry"], c.last_try);
  }
}

// After a launch, once everything is done, the snapshot says whether the app bundle the launch
// opened runs, asked afresh each time: the user may quit it.
TEST_F(SnapshotTest, AfterALaunchItSaysWhetherTheOpenedAppRuns) {
  make({component("a")});
  const std::string app = "/Applications/Quellbrook M1-M4.app";
  const auto running = [&] { return snapshot_json(build_snapshot(*engine))["appRunning"]; };
  env.set_app_running(app, true);
  engine->all_done = true;
  EXPECT_EQ(running(), false) << "not launched";
  engine->all_done = false;
  engine->launched = true;
  engine->launched_app.set(app);
  EXPECT_EQ(running(), false) << "not asked before everything is done";
  engine->all_done = true;
  EXPECT_EQ(running(), true);
  engine->launched_app.set(std::nullopt);
  EXPECT_EQ(running(), false) << "launched through a url: no bundle to ask about";
  engine->launched_app.set(app);
  env.set_app_running(app, false);
  EXPECT_EQ(running(), false);
}

// A transfer that moves nothing for 2 s has a rate of 0 and no time left, in its row and in the
// totals: no time of hundreds of hours told from a rate fading towards 0. Bytes that move again
// give the rate they move at.
TEST_F(SnapshotTest, ATransferThatMovedNothingForTwoSecondsHasNoRateAndNoTimeLeft) {
  make({component("d")});
  auto d = job("d", "d.bin", 100'000'000);
  const auto figures = [&] {
    const nlohmann::json snap = snapshot_json(build_snapshot(*engine));
    const nlohmann::json& r = snap["comps"][0];
    return std::vector<nlohmann::json>{r["rate"], r["eta"], snap["totals"]["eta"], snap["core"]["eta"]};
  };
  (void)figures();
  env.fake_clock->advance(1s);
  d->counters->done = 10'000'000;
  EXPECT_EQ(figures(), (std::vector<nlohmann::json>{10'000'000.0, 9.0, 9.0, 9.0}));
  env.fake_clock->advance(1s);  // still for 1 s: the rate fades
  EXPECT_EQ(figures(), (std::vector<nlohmann::json>{7'500'000.0, 12.0, 12.0, 12.0}));
  env.fake_clock->advance(1s);
  const nlohmann::json none = nullptr;
  EXPECT_EQ(figures(), (std::vector<nlohmann::json>{0.0, none, none, none}));
  env.fake_clock->advance(5s);
  EXPECT_EQ(figures(), (std::vector<nlohmann::json>{0.0, none, none, none}));
  env.fake_clock->advance(1s);
  d->counters->done = 15'000'000;
  EXPECT_EQ(figures(), (std::vector<nlohmann::json>{5'000'000.0, 17.0, 17.0, 17.0}));
}

// A finished transfer's rate fades out; it moves none of the bytes another transfer has left, and
// tells no time for them.
TEST_F(SnapshotTest, AFinishedTransfersFadingRateTellsNoTimeForTheBytesOthersHaveLeft) {
  make({component("a"), component("b")});
  auto a = job("a", "a.bin", 1'000'000);
  job("b", "b.bin", 1'000'000);  // moves nothing
  (void)build_snapshot(*engine);
  env.fake_clock->advance(1s);
  a->counters->done = 1'000'000;
  const nlohmann::json snap = snapshot_json(build_snapshot(*engine));
  EXPECT_EQ(snap["totals"]["rate"], 500'000.0);  // 1 MB/s, halved: complete
  EXPECT_EQ(snap["totals"]["eta"], nullptr);
  EXPECT_EQ(snap["core"]["eta"], nullptr);
}

// A planned component whose download failed shows the failure before the install run reaches it,
// and a failed download is never stalled; a cancelled download of a component outside the plan
// (deselected before the commit) leaves its row alone.
TEST_F(SnapshotTest, APlannedComponentWhoseDownloadFailedShowsTheFailureAtOnce) {
  make({component("f"), component("gone")});
  set_phase(*engine, "f", Phase::queued, "Queued");
  auto f = job("f", "f.bin", 1000);
  f->counters->done = 400;
  f->result.set(FetchOutcome(base::err("f.bin: GET http://127.0.0.1:9/f.bin: HTTP 503")));
  auto gone = job("gone", "g.bin", 1000);
  gone->result.set(FetchOutcome(base::err("g.bin: cancelled")));
  env.fake_clock->advance(11s);
  (void)build_snapshot(*engine);
  env.fake_clock->advance(11s);
  const nlohmann::json r = row("f");
  EXPECT_EQ(r["phase"], "error");
  EXPECT_EQ(r["msg"], "f.bin: GET http://127.0.0.1:9/f.bin: HTTP 503");
  EXPECT_EQ(r["stalled"], false);
  EXPECT_EQ(row("gone")["phase"], "idle");
  set_phase(*engine, "f", Phase::error, "f.bin: GET http://127.0.0.1:9/f.bin: HTTP 503");
  EXPECT_EQ(row("f")["phase"], "error");
}

class TickTest : public installertest::EngineFixture {
 protected:
  // Moves the clock to the tick's timer and waits until the tick has run and slept again.
  void tick() {
    ASSERT_TRUE(testsupport::eventually([&] { return runtime.next_timer().has_value(); }));
    const auto at = *runtime.next_timer();
    env.fake_clock->advance(at - env.fake_clock->now());
    ASSERT_TRUE(testsupport::eventually([&] {
      auto next = runtime.next_timer();
      return next && *next > at;
    }));
  }
  std::size_t ticks() const { return sink->dumps("engine:tick").size(); }
};

TEST_F(TickTest, AnUnchangedPictureIsSentEveryTenthTickAndA64KiBMoveAtTheNext) {
  Component c = component("c");
  build(manifest_of({c}));
  auto j = std::make_shared<FetchJob>("c", Artifact{}, ArtifactSource{}, false, 10'000'000);
  engine->jobs.with([&](auto& jobs) { jobs["c/"] = j; });
  tick();
  EXPECT_EQ(ticks(), 1u);  // the first picture is new
  for (int i = 2; i <= 10; ++i) tick();
  EXPECT_EQ(ticks(), 1u);
  tick();
  EXPECT_EQ(ticks(), 2u);  // the tenth tick since the last one sent
  j->counters->done = 65535;  // below the signature's unit
  tick();
  EXPECT_EQ(ticks(), 2u);
  j->counters->done = 65536;
  tick();
  EXPECT_EQ(ticks(), 3u);
  const auto last = nlohmann::json::parse(sink->dumps("engine:tick").back());
  EXPECT_EQ(last["sig"], "c:Idle:1:0:0|");
  EXPECT_EQ(last["t"], 1300);
}

TEST_F(TickTest, TheTickEndsWithTheEngine) {
  build(manifest_of({}));
  tick();
  engine.reset();
  ASSERT_TRUE(testsupport::eventually([&] { return runtime.next_timer().has_value(); }));
  env.fake_clock->advance(*runtime.next_timer() - env.fake_clock->now());
  EXPECT_TRUE(testsupport::eventually([&] { return !runtime.next_timer().has_value(); }));
}

}  // namespace
}  // namespace installer
