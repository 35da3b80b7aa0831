/*
 * Checks the life of a download job, from its making through start and transfer to cancelling and
 * clean-up. A small server delivers the files, at a limited rate or stalling part-way where a test
 * needs transfers to overlap or hang. Jobs live in the engine's map under "component/file";
 * prefetch makes and starts them, and deselecting takes started ones out again. The tests keep
 * their own pointer to a job, since it goes on to its outcome after leaving the map.
 */
#include "installer/src/run/fetch_jobs.h"

#include <gtest/gtest.h>

#include "base/crypto/sha256.h"
#include "installer/src/paths/download.h"
#include "installer/src/paths/folders.h"
#include "installer/tests/fetch/transfer_fixture.h"
#include "installer/tests/support/engine_fixture.h"
#include "tests/support/eventually.h"

namespace installer {
namespace {

using namespace std::chrono_literals;
using namespace installertest;
using testsupport::write_text;

class FetchJobs : public installertest::EngineFetchTest {
 protected:
  void SetUp() override {
    write_text(sandbox.path() / "payload/c.bin", "carried");
    std::vector<Component> components;
    const auto add = [&](std::string id, bool prefetch, bool background, std::vector<std::string> files) {
      Component c;
      c.id = c.name = std::move(id);
      c.prefetch = prefetch;
      c.background = background;
      for (auto& f : files) {
        Artifact a = artifact(f);
        a.url = server.url("/files/" + f);
        c.artifacts.push_back(std::move(a));
      }
      components.push_back(std::move(c));
    };
    add("core", true, false, {"a.dmg"});
    add("extra", true, false, {"e1.bin", "e2.bin", "e3.bin"});
    add("models", true, true, {"m.bin"});
    add("plain", false, false, {"p.bin"});
    add("carried", true, false, {"c.bin"});
    // The payload folder holds c.bin, so "carried" has a bundled source and is not put on the
    // server like the other files.
    build(payload_folder((sandbox.path() / "payload").string()), std::move(components));
    for (const char* f : {"a.dmg", "e1.bin", "e2.bin", "e3.bin", "m.bin", "p.bin"}) {
      server.put(std::string("/files/") + f, ServedFile{.body = file_bytes(1000)});
    }
  }
  std::shared_ptr<FetchJob> in_map(const std::string& key) {
    // Gives null for a missing key, so that tests can check that a job has been removed.
    return engine->jobs.with([&](auto& jobs) { return jobs.count(key) ? jobs.at(key) : nullptr; });
  }
  // Waits (moving the clock as drive does) until the job's fetch has stored its outcome.
  FetchOutcome outcome(const std::shared_ptr<FetchJob>& job) {
    EXPECT_TRUE(drive_until([&] { return job->result.get().has_value(); }));
    // If the wait gave up, an error stands in for the outcome, so the caller's ok() check fails
    // and no empty value is read.
    return job->result.get().value_or(base::err("no outcome"));
  }
};

TEST_F(FetchJobs, AreMadeOncePerComponentAndArtifactAndKeepTheirFirstBackgroundFlag) {
  const auto first = ensure_jobs(*engine, "extra", false);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0]->artifact.file, "e1.bin");
  EXPECT_EQ(first[2]->artifact.file, "e3.bin");
  // The second call asks for background jobs but gets the same three pointers back, with the flag
  // from the first call.
  const auto again = ensure_jobs(*engine, "extra", true);
  EXPECT_EQ(again, first);
  EXPECT_FALSE(again[0]->background);
  EXPECT_EQ(in_map("extra/e2.bin"), first[1]);
  EXPECT_TRUE(ensure_jobs(*engine, "no-such-component", false).empty());
  EXPECT_FALSE(first[0]->started);
}

TEST_F(FetchJobs, PrefetchStartsTheRemoteDownloadsOfComponentsMarkedForIt) {
  engine_prefetch(engine, {"core", "plain", "carried", "no-such-component"});
  const auto core = in_map("core/a.dmg");
  ASSERT_TRUE(core);
  EXPECT_TRUE(core->started);
  EXPECT_EQ(in_map("plain/p.bin"), nullptr);  // not marked for prefetch
  const auto carried = in_map("carried/c.bin");
  ASSERT_TRUE(carried);  // made, but left for commit to start
  EXPECT_EQ(carried->source.kind, ArtifactSource::Kind::bundled);
  EXPECT_FALSE(carried->started);
  ASSERT_TRUE(outcome(core).ok());
  // The job has already run; this start and the prefetch below must add nothing to the server's
  // log.
  start_fetch_job(engine, core);  // started once only
  engine_prefetch(engine, {"core"});
  // The source choice's HEAD, the probe's HEAD, one GET.
  EXPECT_EQ(server.log("/files/a.dmg"),
            (std::vector<std::string>{"HEAD /files/a.dmg", "GET /files/a.dmg"}));
}

TEST_F(FetchJobs, NeverMoreThanTwoTransfersRunAtOnce) {
  for (const char* f : {"e1.bin", "e2.bin", "e3.bin", "a.dmg"}) {
    // The limited rate makes the transfers last long enough to overlap. Without overlap the count
    // of exactly two at the end could not be reached.
    server.put(std::string("/files/") + f, ServedFile{.body = file_bytes(MiB), .rate = 2 * MiB});
  }
  engine_prefetch(engine, {"core", "extra"});
  for (const char* key : {"core/a.dmg", "extra/e1.bin", "extra/e2.bin", "extra/e3.bin"}) {
    ASSERT_TRUE(outcome(in_map(key)).ok()) << key;
  }
  EXPECT_EQ(server.max_files_at_once(), 2);
}

TEST_F(FetchJobs, ABackgroundDownloadWaitsUntilTheForegroundOnesHaveEndedOnce) {
  // The foreground transfer stops after 1 of its 4 MiB and stays open, which is what keeps the
  // background job waiting.
  server.put("/files/a.dmg", ServedFile{.body = file_bytes(4 * MiB), .stall_after = MiB});
  engine_prefetch(engine, {"core", "models"});
  const auto models = in_map("models/m.bin");
  ASSERT_TRUE(models && models->background);
  ASSERT_TRUE(testsupport::eventually([&] { return server.stalled() == 1; }));
  env.fake_clock->advance(2s);  // the background job looks again every 500 ms
  // Waits until no timer is due any more, so the background job has woken, looked and gone back to
  // waiting. Checked earlier, the empty log would prove nothing.
  ASSERT_TRUE(testsupport::eventually([&] { return !runtime.next_timer() || *runtime.next_timer() > env.fake_clock->now(); }));
  EXPECT_TRUE(server.log("/files/m.bin").empty());

  engine_deselect(engine, "core");  // the foreground download ends (cancelled)
  ASSERT_TRUE(outcome(models).ok());
  EXPECT_TRUE(engine->foreground_idle.get());

  // From now on a background download begins at once, even beside a new foreground one.
  engine_prefetch(engine, {"core"});
  // The first stalled transfer still counts, so 2 means that the new foreground download is
  // hanging as well.
  ASSERT_TRUE(testsupport::eventually([&] { return server.stalled() == 2; }));
  server.put("/files/m2.bin", ServedFile{.body = "late"});
  Artifact late = artifact("m2.bin");
  late.url = server.url("/files/m2.bin");
  auto bg = job(late, remote({*late.url}), true, "models");
  start_fetch_job(engine, bg);
  // Uses eventually and not drive_until, so the clock stands still: a job that waited for its next
  // look would not finish here.
  ASSERT_TRUE(testsupport::eventually([&] { return bg->result.get().has_value(); }));
  EXPECT_TRUE(bg->result.get()->ok());
  engine_deselect(engine, "core");
}

TEST_F(FetchJobs, DeselectingCancelsTheDownloadAndRemovesItsPartialFilesOnceItHasEnded) {
  server.put("/files/a.dmg", ServedFile{.body = file_bytes(4 * MiB), .stall_after = 2 * MiB});
  engine_prefetch(engine, {"core"});
  // Kept because deselecting takes the job out of the map, while its cancel flag and outcome are
  // still to be checked.
  const auto core = in_map("core/a.dmg");
  ASSERT_TRUE(testsupport::eventually([&] { return server.stalled() == 1; }));
  // The partial file has to be there first, or its absence at the end would show nothing.
  ASSERT_TRUE(testsupport::eventually([&] { return exists(installer::Download(cached("a.dmg")).part()); }));
  engine_deselect(engine, "core");
  EXPECT_TRUE(core->counters->cancel);
  EXPECT_EQ(in_map("core/a.dmg"), nullptr);
  const auto done = outcome(core);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "a.dmg: cancelled");
  // The outcome may be stored before the files are gone, so their removal is waited for as well.
  EXPECT_TRUE(drive_until([&] { return !exists(installer::Download(cached("a.dmg")).part()); }));
}

TEST_F(FetchJobs, DeselectingAFinishedDownloadRemovesItSoALaterSelectionDownloadsAgain) {
  const std::string body = file_bytes(1000);
  Manifest m = engine->manifest.get();
  // The first component is "core", as SetUp adds it first. The manifest is changed before the
  // prefetch, so the job is made from an artifact with a checksum.
  m.components[0].artifacts[0].sha256 = base::crypto::sha256_hex(body);
  engine->manifest.set(m);
  engine_prefetch(engine, {"core"});
  const auto first = in_map("core/a.dmg");
  ASSERT_TRUE(outcome(first).ok());
  ASSERT_TRUE(exists(installer::Download(cached("a.dmg")).ok()));

  engine_deselect(engine, "core");
  // Both the file and the mark beside it have to go before the next selection, which must then
  // find a remote source and not a cached one.
  EXPECT_TRUE(drive_until([&] { return !exists(cached("a.dmg")) && !exists(installer::Download(cached("a.dmg")).ok()); }));

  // Selected again: a fresh job downloads anew.
  engine_prefetch(engine, {"core"});
  const auto second = in_map("core/a.dmg");
  ASSERT_NE(second, first);
  EXPECT_EQ(second->source.kind, ArtifactSource::Kind::remote);
  ASSERT_TRUE(outcome(second).ok()) << outcome(second).error();
  const auto log = server.log("/files/a.dmg");
  EXPECT_EQ(std::count(log.begin(), log.end(), std::string("GET /files/a.dmg")), 2);

  // Deselected and at once selected again: the new job finds the download in the cache, and
  // the clean-up of the old one leaves it there.
  engine_deselect(engine, "core");
  engine_prefetch(engine, {"core"});
  const auto third = in_map("core/a.dmg");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->source.kind, ArtifactSource::Kind::cached);
  // With no timer left the old job's clean-up has had its turn, so the files found below have
  // outlived it.
  EXPECT_TRUE(drive_until([&] { return !runtime.next_timer(); }));
  EXPECT_EQ(read_all(cached("a.dmg")), body);
  EXPECT_TRUE(exists(installer::Download(cached("a.dmg")).ok()));
}

// Deselecting acts on started jobs. One that was merely made stays in the map, uncancelled, under
// the same pointer, and an unknown id is passed over.
TEST_F(FetchJobs, DeselectingJobsThatNeverStartedLeavesThemForLater) {
  const auto plain = ensure_jobs(*engine, "plain", false);
  engine_deselect(engine, "plain");
  EXPECT_EQ(in_map("plain/p.bin"), plain[0]);
  EXPECT_FALSE(plain[0]->counters->cancel);
  engine_deselect(engine, "no-such-component");
}

}  // namespace
}  // namespace installer
