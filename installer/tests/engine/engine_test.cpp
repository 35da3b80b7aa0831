/*
 * Builds an engine over a fake environment and checks its paths, HTTP settings, sink events, phase
 * records, fetch jobs and the gate that holds background downloads back. The task runner has real
 * worker threads but takes its clock from the environment, so the engine's time moves only when a
 * test advances it, while wait_for on a spawned task waits in real time. A short wait_for
 * therefore shows that a task is still blocked, and 10 s is just an upper limit.
 */
#include "installer/src/engine/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "installer/src/manifest/embedded_manifest.h"
#include "installer/tests/support/recording_sink.h"
#include "platform/env/fake_env.h"
#include "tests/support/eventually.h"

namespace installer {
namespace {

using namespace std::chrono_literals;
using installertest::RecordingSink;

using testsupport::eventually;

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be set before the build, which takes the folders from it: home becomes /tmp/sb/home,
    // and {home}/Models below resolves to /tmp/sb/home/Models.
    env.vars = {{"CORVANTIS_SANDBOX", "/tmp/sb"}};
    Manifest m = load_embedded_manifest();
    m.locations["models"] = "{home}/Models";
    auto built = build_engine_context({runtime, env}, std::move(m),
                                      PayloadLocations{PayloadLocations::Folder{"/opt/q/payload"}}, sink, false);
    ASSERT_TRUE(built.ok());
    engine = *built;
  }
  // Declaration order matters: runtime's initializer reads env.fake_clock, so env comes first, and
  // the engine, declared last, is let go before the runner and environment it was built with.
  platform::FakeEnv env;
  base::async::TaskRunner runtime{{.workers = 2, .blocking_threads = 2, .clock = env.fake_clock}};
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<Engine> engine;
};

TEST_F(EngineTest, IsBuiltWithTheSandboxFoldersTheModelsLocationAndTheEnginesHttpSettings) {
  const Paths p = paths_snapshot(*engine);
  EXPECT_EQ(p.home, "/tmp/sb/home");
  EXPECT_EQ(p.models, "/tmp/sb/home/Models");
  EXPECT_EQ(p.payload, "/opt/q/payload");
  EXPECT_EQ(manifest_snapshot(*engine).platform.id, "mac-m1");
  const auto& s = engine->http->settings();
  EXPECT_EQ(s.user_agent, "CorvantisInstaller/1.0.0");
  EXPECT_EQ(s.connect_timeout, 12s);
  EXPECT_EQ(s.read_timeout, 45s);
  EXPECT_EQ(s.max_idle_connections, 10u);
  EXPECT_TRUE(s.proxy_from_environment);
  EXPECT_FALSE(engine->headless);
  EXPECT_EQ(engine->transfers.available(), 2u);
  EXPECT_FALSE(engine->foreground_idle.get());
}

TEST_F(EngineTest, LogLinesCarryTheTimeSinceTheEngineWasBuiltAndANullComponentWhenNoneIsGiven) {
  emit_log(*engine, "info", std::nullopt, "Using live manifest 2026.1");
  // 1234567 us is 1234.567 ms, and the line carries 1234: the fraction is cut off, not rounded up.
  env.fake_clock->advance(1234567us);
  emit_log(*engine, "warn", "quellbrook-z1u4", "⚠ slow");
  EXPECT_EQ(sink->dumps("engine:log"),
            (std::vector<std::string>{
                R"({"comp":null,"level":"info","t":0,"text":"Using live manifest 2026.1"})",
                R"({"comp":"quellbrook-z1u4","level":"warn","t":1234,"text":"⚠ slow"})"}));
}

TEST_F(EngineTest, PhasesRecordWhenAComponentStartedAndLastFinished) {
  const auto t0 = env.fake_clock->now();
  set_phase(*engine, "a", Phase::queued, "");
  env.fake_clock->advance(1s);
  // Leaving queued for waiting sets the start, so it is t0 + 1s and not the t0 of the queued call.
  set_phase(*engine, "a", Phase::waiting, "waiting for its download");
  ComponentStatus a = component_status(*engine, "a");
  EXPECT_EQ(a.phase, Phase::waiting);
  EXPECT_EQ(a.started, t0 + 1s);
  EXPECT_FALSE(a.finished);

  set_phase(*engine, "b", Phase::queued, "");
  // Going from queued straight to a final phase leaves a finish time without a start.
  set_phase(*engine, "b", Phase::skipped, "not chosen");
  const ComponentStatus b = component_status(*engine, "b");
  EXPECT_FALSE(b.started);
  EXPECT_EQ(b.finished, t0 + 1s);

  set_phase(*engine, "a", Phase::error, "failed");
  env.fake_clock->advance(2s);
  // A second final phase overwrites the finish, t0 + 1s from the error becoming t0 + 3s, and
  // leaves the start alone.
  set_phase(*engine, "a", Phase::done, "");
  a = component_status(*engine, "a");
  EXPECT_EQ(a.started, t0 + 1s);
  EXPECT_EQ(a.finished, t0 + 3s);
  EXPECT_EQ(a.msg, "");

  // Asking about an unknown id yields an idle status and sends no event: the six events below
  // match the six set_phase calls.
  const ComponentStatus never = component_status(*engine, "never");
  EXPECT_EQ(never.phase, Phase::idle);
  EXPECT_EQ(never.msg, "");
  const auto phases = sink->dumps("engine:phase");
  ASSERT_EQ(phases.size(), 6u);
  EXPECT_EQ(phases[1], R"({"id":"a","msg":"waiting for its download","phase":"waiting","t":1000})");
  EXPECT_EQ(phases[5], R"({"id":"a","msg":"","phase":"done","t":3000})");
}

TEST(PhaseNames, ElevenInOrderAndTheLastThreeFinal) {
  const char* names[] = {"idle",       "queued",      "fetching", "unpacking", "verifying", "waiting",
                         "installing", "configuring", "done",     "error",     "skipped"};
  for (int i = 0; i <= 10; ++i) {
    // The cast relies on the enum's values running from 0 to 10 in the order of the table; done,
    // error and skipped are 8 to 10, so a phase added before them also shifts the bound 7.
    const auto p = static_cast<Phase>(i);
    EXPECT_EQ(phase_name(p), names[i]);
    EXPECT_EQ(phase_title(p).substr(1), std::string_view(names[i]).substr(1));
    EXPECT_EQ(is_final(p), i > 7) << names[i];
  }
  EXPECT_EQ(phase_title(Phase::configuring), "Configuring");
}

TEST_F(EngineTest, ClosingAWindowCancelsEveryJob) {
  cancel_all_jobs(*engine);  // nothing to cancel
  Artifact a;
  a.file = "App.dmg";
  a.size = 42;
  auto j1 = make_fetch_job(env, engine->payload, "app", a, ArtifactSource{}, false);
  a.file = "m.bin";
  // An artifact without a size gives a job total of 0, while j1 keeps its 42 although the same
  // variable is reused.
  a.size.reset();
  auto j2 = make_fetch_job(env, engine->payload, "models", a, ArtifactSource{}, true);
  engine->jobs.with([&](auto& jobs) {
    jobs[job_key("app", "App.dmg")] = j1;
    jobs[job_key("models", "m.bin")] = j2;
  });
  EXPECT_EQ(j1->counters->total, 42u);
  EXPECT_EQ(j2->counters->total, 0u);
  cancel_all_jobs(*engine);
  EXPECT_TRUE(j1->counters->cancel);
  EXPECT_TRUE(j2->counters->cancel);
  EXPECT_EQ(job_key("app", "App.dmg"), "app/App.dmg");
}

TEST_F(EngineTest, AFetchJobsResultIsSetOnceAndWakesItsWaiter) {
  Artifact a;
  a.file = "App.dmg";
  auto job = make_fetch_job(env, engine->payload, "app", a, ArtifactSource{}, false);
  auto waiter = runtime.spawn(job->result.wait_until([](const std::optional<FetchOutcome>& v) { return v.has_value(); }));
  EXPECT_FALSE(waiter.wait_for(20ms).has_value());
  job->result.set(FetchOutcome(FetchedFile{"/tmp/sb/cache/App.dmg", true}));
  auto got = waiter.wait_for(10s);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->ok());
  // Unwraps in turn the optional from wait_for, the task's Result and the optional held by the
  // job, then the outcome itself.
  EXPECT_EQ((**got)->value(), (FetchedFile{"/tmp/sb/cache/App.dmg", true}));
}

TEST_F(EngineTest, BackgroundDownloadsWaitForTheForegroundOnlyUntilItFirstFallsIdle) {
  ByteCounters counters;
  // No foreground transfer was ever started: at once.
  EXPECT_TRUE(runtime.block_on(wait_for_background_turn(*engine, counters)).ok());

  // Counted before the waiter is spawned; otherwise the waiter could find that no foreground
  // transfer ever started and pass at once, as above.
  count_foreground_transfer(*engine);
  auto waiting = runtime.spawn(wait_for_background_turn(*engine, counters));
  EXPECT_FALSE(waiting.wait_for(30ms).has_value());
  env.fake_clock->advance(500ms);  // a re-check alone does not let it through
  EXPECT_FALSE(waiting.wait_for(30ms).has_value());
  end_foreground_transfer(*engine);
  auto r = waiting.wait_for(10s);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->ok());
  EXPECT_TRUE(engine->foreground_idle.get());

  // Once open, the latch stays open while new foreground downloads run.
  count_foreground_transfer(*engine);
  EXPECT_TRUE(runtime.block_on(wait_for_background_turn(*engine, counters)).ok());

  // A cancel during the wait is seen at the next re-check.
  ByteCounters cancelled;
  // The first engine's latch is already open, so a wait that blocks long enough to be cancelled
  // needs a new engine.
  auto fresh_engine = build_engine_context({runtime, env}, load_embedded_manifest(),
                                           PayloadLocations{PayloadLocations::Folder{""}}, sink, true);
  ASSERT_TRUE(fresh_engine.ok());
  count_foreground_transfer(**fresh_engine);
  // Taken while the fake clock stands still, so it is exactly the deadline the wait will arm and
  // can be looked up among the runner's timers.
  const auto recheck = env.fake_clock->now() + 500ms;
  auto stopping = runtime.spawn(wait_for_background_turn(**fresh_engine, cancelled));
  // Its own re-check is armed before the clock moves (the engines' ticks have timers of their own,
  // and a re-check armed after the move would never come).
  ASSERT_TRUE(eventually([&] {
    const auto t = runtime.timers();
    return std::find(t.begin(), t.end(), recheck) != t.end();
  }));
  cancelled.cancel = true;
  env.fake_clock->advance(500ms);
  auto c = stopping.wait_for(10s);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->error(), "cancelled");
}

}  // namespace
}  // namespace installer
