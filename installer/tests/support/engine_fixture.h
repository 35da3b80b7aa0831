#pragma once
// An engine for tests of the install steps: a fresh sandbox folder (CORVANTIS_SANDBOX), a
// manifest the test writes, real files and programs (recording fakes go first on PATH) and a fake
// clock, a recording sink and fake fetch jobs. Tasks are driven with run(), which moves the fake
// clock to each waiting timer until the task ends.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "installer/src/engine/engine.h"
#include "installer/tests/support/fake_fetch.h"
#include "installer/tests/support/local_env.h"
#include "installer/tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"

namespace installertest {

inline installer::Component component(std::string id, std::vector<std::string> requires_ids = {},
                                      std::int32_t priority = 50) {
  installer::Component c;
  c.id = id;
  c.name = "Name of " + id;
  c.requires_ids = std::move(requires_ids);
  c.priority = priority;
  return c;
}

inline installer::Artifact artifact(std::string file, std::string method) {
  installer::Artifact a;
  a.file = std::move(file);
  a.method = std::move(method);
  return a;
}

inline installer::Manifest manifest_of(std::vector<installer::Component> components) {
  installer::Manifest m;
  m.schema = 1;
  m.platform.id = "mac-m1";
  m.platform.channel = "mac-m1";
  m.components = std::move(components);
  return m;
}

class EngineFixture : public ::testing::Test {
 protected:
  // Builds the engine over `m`; call once per test.
  void build(installer::Manifest m) {
    env.vars["CORVANTIS_SANDBOX"] = sandbox.path().string();
    env.vars["TMPDIR"] = (sandbox.path() / "tmp").string();
    std::filesystem::create_directories(sandbox.path() / "tmp");
    auto built = installer::build_engine_context(
        {runtime, env}, std::move(m),
        installer::PayloadLocations{installer::PayloadLocations::Folder{(sandbox.path() / "payload").string()}}, sink,
        false);
    ASSERT_TRUE(built.ok()) << built.error();
    engine = *built;
    fetch.files = (sandbox.path() / "downloads").string();
    fetch.attach(*engine);
  }

  // Runs `task` to its end, moving the fake clock to every timer it waits for.
  template <class T>
  base::async::Joined<T> run(base::async::Task<T> task) {
    auto h = runtime.spawn(std::move(task));
    return drive(h);
  }
  template <class T>
  base::async::Joined<T> drive(const base::async::JoinHandle<T>& h) {
    for (;;) {
      if (auto r = h.wait_for(std::chrono::milliseconds(2))) return std::move(*r);
      if (auto next = runtime.next_timer(); next && *next > env.fake_clock->now()) {
        env.fake_clock->advance(*next - env.fake_clock->now());
      }
    }
  }
  // Moves the clock until `done` holds (bounded by the number of steps).
  template <class Pred>
  bool drive_until(Pred done, int max_steps = 5000) {
    for (int i = 0; i < max_steps; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (auto next = runtime.next_timer(); next && *next > env.fake_clock->now()) {
        env.fake_clock->advance(*next - env.fake_clock->now());
      }
    }
    return done();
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

  // Declared so that the run time goes before anything its tasks use.
  testsupport::TempDir sandbox{"qb-engine"};
  LocalEnv env;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  FakeFetch fetch;
  base::async::Runtime runtime{{.workers = 2, .blocking_threads = 4, .clock = env.fake_clock}};
  std::shared_ptr<installer::Engine> engine;
};

}  // namespace installertest
