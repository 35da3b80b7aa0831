/*
 * Builds an engine whose environment, clock, downloads and events are under the test's control.
 * SetUp makes a default engine; a test then makes an artifact and a source, turns them into a job
 * and hands the engine's task to run.
 */
#pragma once
// An engine in a sandbox folder on a fake clock, with the feed and every artifact URL on a
// loopback download server.
#include <gtest/gtest.h>

#include "installer/src/engine/engine.h"
#include "installer/src/manifest/embedded_manifest.h"
#include "installer/tests/fetch/transfer_fixture.h"
#include "installer/tests/support/recording_sink.h"

namespace installertest {

class EngineFetchTest : public ::testing::Test {
 protected:
  void SetUp() override { build(); }

  static installer::PayloadLocations payload_folder(std::string path) {
    return installer::PayloadLocations{installer::PayloadLocations::Folder{std::move(path)}};
  }
  // A test may call this again to replace the engine, for example with another payload. Make jobs
  // afterwards, since job() reads the payload of the current engine. The fixed channel is the
  // folder name that cached() expects.
  void build(installer::PayloadLocations payload = payload_folder("/nonexistent/payload"),
             std::vector<installer::Component> components = {}) {
    env.vars = {{"CORVANTIS_SANDBOX", dir.path().string()}, {"CORVANTIS_INSTALLERS_URL", server.url("/feed")}};
    installer::Manifest m = installer::load_embedded_manifest();
    m.platform.channel = "chan";
    m.components = std::move(components);
    auto built = installer::build_engine_context({runtime, env}, std::move(m), std::move(payload), sink, false);
    ASSERT_TRUE(built.ok());
    engine = *built;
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
    installer::Artifact a;
    a.file = std::move(file);
    a.method = "dmg";
    a.size = size;
    a.sha256 = std::move(sha256);
    return a;
  }
  // Where a remote artifact of the default method lands.
  std::string cached(const std::string& file) const { return (dir.path() / "cache/Corvantis/installer/chan" / file).string(); }

  // Drives the task to its end on the fake clock. A test that must act while the task is waiting
  // spawns it on runtime instead.
  template <class T>
  base::async::Joined<T> run(base::async::Task<T> task) {
    return run_to_end(runtime, *env.fake_clock, std::move(task));
  }

  // The order matters: runtime is given the clock of env, so env comes first. Members are
  // destroyed in reverse, so the fixture lets go of the engine before the server, folder and
  // runtime.
  platform::FakeEnv env;
  base::async::Runtime runtime{{.workers = 2, .blocking_threads = 24, .clock = env.fake_clock}};
  testsupport::TempDir dir{"qb-engine-fetch"};
  DownloadServer server;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<installer::Engine> engine;
};

}  // namespace installertest
