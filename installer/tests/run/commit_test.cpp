/*
 * Checks what committing to a selection does to the engine before anything is installed. The
 * commit turns the wanted ids into an ordered plan with their requirements, sets the models
 * folder, starts the plan's downloads and cancels those outside it. Transfers are held in both
 * tests, so the state right after the commit can be examined.
 */
#include "installer/src/run/commit.h"

#include <gtest/gtest.h>

#include "installer/src/run/fetch_jobs.h"
#include "installer/tests/support/engine_fixture.h"

namespace installer {
namespace {

using installertest::artifact;
using installertest::component;
using installertest::manifest_of;
using Ids = std::vector<std::string>;

Component background(Component c) {
  c.background = true;
  return c;
}

class CommitTest : public installertest::EngineFixture {};

TEST_F(CommitTest, MarksThePlanQueuedAndTheRestSkippedStartsCoreDownloadsFirstAndRefusesASecondCommit) {
  Component models = background(component("models", {}, 1));
  models.artifacts = {artifact("m.bin", "none")};
  Component app = component("app", {}, 60);
  app.artifacts = {artifact("App.dmg", "none")};
  build(manifest_of({models, app, component("unused")}));
  hold_transfers();  // nothing installs while the test looks

  ASSERT_TRUE(engine_commit(engine, {"models", "app"}, "  /Volumes/Models \t").ok());
  // The foreground component goes first although it was named second and has the higher number, 60
  // against 1.
  EXPECT_EQ(engine->order.get(), (Ids{"app", "models"}));
  EXPECT_EQ(engine->core.get(), (std::set<std::string>{"app"}));
  EXPECT_EQ(started_jobs(), (Ids{"app/App.dmg", "models/m.bin"}));
  // The core's download is a foreground transfer: the background one waits for it.
  EXPECT_EQ(engine->foreground_transfers.load(), 1u);
  EXPECT_FALSE(engine->jobs.get().at("app/App.dmg")->background);
  EXPECT_TRUE(engine->jobs.get().at("models/m.bin")->background);
  EXPECT_EQ(paths_snapshot(*engine).models, "/Volumes/Models");
  const auto first = phases();
  // The first three entries follow the manifest's order, not the plan's. More may come after them,
  // depending on how far the run has got, so only these are compared.
  ASSERT_GE(first.size(), 3u);
  EXPECT_EQ(Ids(first.begin(), first.begin() + 3),
            (Ids{"models queued Queued", "app queued Queued", "unused skipped Not selected"}));

  // The refusal comes before any change: neither the plan nor the models folder takes the new
  // values.
  auto again = engine_commit(engine, {"unused"}, "/elsewhere");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Install already started");
  EXPECT_EQ(engine->order.get(), (Ids{"app", "models"}));
  EXPECT_EQ(paths_snapshot(*engine).models, "/Volumes/Models");
}

TEST_F(CommitTest, CancelsDownloadsOutsideThePlanAndKeepsAPrefetchedJobsBackgroundFlag) {
  Component runtime_c = background(component("runtime"));
  runtime_c.artifacts = {artifact("rt.deb", "none")};
  Component app = component("app", {"runtime"});
  Component dropped = component("dropped");
  dropped.artifacts = {artifact("d.bin", "none")};
  build(manifest_of({runtime_c, app, dropped}));
  hold_transfers();
  // As prefetch would have it: both started, the runtime as background.
  for (const char* id : {"runtime", "dropped"}) {
    for (const auto& job : ensure_jobs(*engine, id, true)) start_fetch_job(engine, job);
  }
  // Fetched before the commit, which takes the job out of the map; the test needs it to see the
  // cancel flag.
  const auto dropped_job = engine->jobs.get().at("dropped/d.bin");
  const std::string blank_models = paths_snapshot(*engine).models;
  ASSERT_TRUE(engine_commit(engine, {"app"}, "   ").ok());
  EXPECT_TRUE(dropped_job->counters->cancel.load());
  EXPECT_EQ(engine->jobs.get().count("dropped/d.bin"), 0u);
  EXPECT_FALSE(engine->jobs.get().at("runtime/rt.deb")->counters->cancel.load());
  // The runtime is a background component, but app requires it, so it joins the core. Its running
  // job is kept and not made anew, which is why the flag below stays true.
  EXPECT_EQ(engine->core.get(), (std::set<std::string>{"app", "runtime"}));
  EXPECT_TRUE(engine->jobs.get().at("runtime/rt.deb")->background);
  // A folder name of nothing but blanks leaves the path as it was.
  EXPECT_EQ(paths_snapshot(*engine).models, blank_models);
}

}  // namespace
}  // namespace installer
