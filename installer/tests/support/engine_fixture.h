#pragma once
// Engines for tests, in a fresh sandbox folder (CORVANTIS_SANDBOX) on a fake clock, with real
// files and programs (recording fakes go first on PATH) and a recording sink. Tasks are driven
// to their end with run(), which moves the clock to each waiting timer (drive.h).
//
// Where a test's downloads stand is set up through the engine's own records, so that commit, the
// install run and the terminal run call the real fetch jobs:
//   put_in_cache    the file lies in the download cache: the fetch reports it at once;
//   preset_job      the job is in the job map already: with a source of its own for the real
//                   fetch to take, or started with the outcome the test chose (or without one
//                   yet: the test sets it later), so nothing fetches it;
//   hold_transfers  every transfer permit is taken: a remote download waits (started, no
//                   outcome) until the test ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/semaphore.h"
#include "installer/src/engine/engine.h"
#include "installer/src/manifest/embedded_manifest.h"
#include "installer/src/paths/download.h"
#include "installer/src/paths/folders.h"
#include "installer/tests/support/download_server.h"
#include "installer/tests/support/drive.h"
#include "installer/tests/support/local_env.h"
#include "installer/tests/support/recording_sink.h"
#include "installer/tests/support/records.h"
#include "tests/support/temp_dir.h"

namespace installertest {

inline installer::PayloadLocations payload_folder(std::string path) {
  return installer::PayloadLocations{installer::PayloadLocations::Folder{std::move(path)}};
}

// The job of `component`'s artifact `file` put into the engine's job map (as commit would find
// it): with `source` and not started, for the real fetch to take from there (an installed or
// cached file is reported at once); else started, with `outcome` or without one for the test to
// set later.
inline std::shared_ptr<installer::FetchJob> preset_job(installer::Engine& engine, const std::string& component,
                                                       const std::string& file,
                                                       std::optional<installer::FetchOutcome> outcome,
                                                       std::optional<installer::ArtifactSource> source = std::nullopt) {
  const installer::Manifest m = installer::manifest_snapshot(engine);
  const installer::Component* c = installer::find_component(m, component);
  EXPECT_TRUE(c) << component;
  installer::Artifact a;
  for (const auto& each : c->artifacts) {
    if (each.file == file) a = each;
  }
  auto job = installer::make_fetch_job(engine.env, engine.payload, component, a, source.value_or(installer::ArtifactSource{}),
                                       c->background);
  if (!source) job->started = true;
  if (outcome) job->result.set(std::move(outcome));
  engine.jobs.with([&](auto& jobs) { jobs[installer::job_key(component, file)] = job; });
  return job;
}

class EngineFixture : public ::testing::Test {
 protected:
  // Builds the engine over `m`, its payload folder "<sandbox>/payload" unless given; call once.
  void build(installer::Manifest m, std::optional<installer::PayloadLocations> payload = std::nullopt) {
    env.vars["CORVANTIS_SANDBOX"] = sandbox.path().string();
    env.vars["TMPDIR"] = (sandbox.path() / "tmp").string();
    std::filesystem::create_directories(sandbox.path() / "tmp");
    auto built = installer::build_engine_context(
        {runtime, env}, std::move(m), payload ? std::move(*payload) : payload_folder((sandbox.path() / "payload").string()),
        sink, false);
    ASSERT_TRUE(built.ok()) << built.error();
    engine = *built;
  }

  template <class T>
  base::async::Joined<T> run(base::async::Task<T> task) {
    return run_to_end(runtime, *env.fake_clock, std::move(task));
  }
  // Moves the clock on until `done` holds; false after `bound` of real time.
  template <class Pred>
  bool drive_until(Pred done, std::chrono::seconds bound = std::chrono::seconds(60)) {
    return installertest::drive_until(runtime, *env.fake_clock, std::move(done), bound);
  }

  // The download target of `a` (the cache, or the staging folder of a model file), with `bytes`
  // written there (`a.size` bytes of a sparse file when none are given) and, when `a` has a
  // SHA-256, the sidecar that vouches for it.
  std::string put_in_cache(const installer::Artifact& a, std::optional<std::string> bytes = std::nullopt) {
    const auto target = installer::artifact_target_path(env, engine->manifest.get().platform.channel, a,
                                                        installer::paths_snapshot(*engine));
    EXPECT_TRUE(target.ok()) << target.error();
    const std::filesystem::path path = *target;
    std::filesystem::create_directories(path.parent_path());
    testsupport::write_text(path, bytes.value_or(""));
    if (!bytes) std::filesystem::resize_file(path, a.size.value_or(0));
    if (a.sha256) testsupport::write_text(installer::Download(path.string()).ok(), *a.sha256);
    return path.string();
  }
  std::shared_ptr<installer::FetchJob> preset(const std::string& component, const std::string& file,
                                              std::optional<installer::FetchOutcome> outcome = std::nullopt) {
    return preset_job(*engine, component, file, std::move(outcome));
  }
  // Takes every transfer permit, until the test ends.
  void hold_transfers() {
    while (auto permit = engine->transfers.try_acquire()) held_permits.push_back(std::move(*permit));
  }
  // The keys of the jobs that were started, in key order.
  std::vector<std::string> started_jobs() const {
    std::vector<std::string> out;
    engine->jobs.with([&](auto& jobs) {
      for (const auto& [key, job] : jobs) {
        if (job->started.load()) out.push_back(key);
      }
    });
    return out;
  }

  // "id phase msg" of every engine:phase event, in order.
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& e : sink->events()) {
      if (e.name == "engine:phase") {
        out.push_back(e.payload["id"].get<std::string>() + " " + e.payload["phase"].get<std::string>() + " " +
                      e.payload["msg"].get<std::string>());
      }
    }
    return out;
  }
  // "level comp text" of every engine:log event, in order.
  std::vector<std::string> logs() const {
    std::vector<std::string> out;
    for (const auto& e : sink->events()) {
      if (e.name == "engine:log") {
        const auto& comp = e.payload["comp"];
        out.push_back(e.payload["level"].get<std::string>() + " " + (comp.is_null() ? "-" : comp.get<std::string>()) +
                      " " + e.payload["text"].get<std::string>());
      }
    }
    return out;
  }
  std::vector<nlohmann::json> milestones() const {
    std::vector<nlohmann::json> out;
    for (const auto& e : sink->events()) {
      if (e.name == "engine:milestone") out.push_back(e.payload);
    }
    return out;
  }

  // Declared so that the run time goes before anything its tasks use; the held permits go after
  // it (a permit keeps what it returns to alive).
  testsupport::TempDir sandbox{"qb-engine"};
  LocalEnv env;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::vector<base::async::Semaphore::Permit> held_permits;
  base::async::TaskRunner runtime{{.workers = 2, .blocking_threads = 24, .clock = env.fake_clock}};
  std::shared_ptr<installer::Engine> engine;
};

// The same engine over the compiled-in manifest (channel "chan"), with the feed and every
// artifact URL on a loopback download server; built before each test.
class EngineFetchTest : public EngineFixture {
 protected:
  void SetUp() override { build(); }

  void build(installer::PayloadLocations payload = payload_folder("/nonexistent/payload"),
             std::vector<installer::Component> components = {}) {
    env.vars["CORVANTIS_INSTALLERS_URL"] = server.url("/feed");
    installer::Manifest m = installer::load_embedded_manifest();
    m.platform.channel = "chan";
    m.components = std::move(components);
    EngineFixture::build(std::move(m), std::move(payload));
  }

  static installer::ArtifactSource remote(std::vector<std::string> urls) {
    return installer::ArtifactSource{installer::ArtifactSource::Kind::remote, "", std::move(urls)};
  }
  std::shared_ptr<installer::FetchJob> job(const installer::Artifact& a, installer::ArtifactSource source,
                                           bool background = false, const std::string& component = "comp") {
    return installer::make_fetch_job(env, engine->payload, component, a, std::move(source), background);
  }
  static installer::Artifact artifact(std::string file, std::optional<std::uint64_t> size = std::nullopt,
                                      std::optional<std::string> sha256 = std::nullopt) {
    return installertest::artifact(std::move(file), "dmg", size, std::move(sha256));
  }
  // Where a remote artifact of the default method lands.
  std::string cached(const std::string& file) const {
    return (sandbox.path() / "cache/Corvantis/installer/chan" / file).string();
  }

  DownloadServer server;
};

}  // namespace installertest
