/*
 * Exercises the saving of a first mission and its hand-off to a runtime API, with a scripted HTTP
 * server in the API's place and a fake clock in place of real waiting. A test calls build() with
 * its mission settings, saves through save_first_mission, sets core_ready where a hand-off is
 * expected, and then lets run_until move the clock. Results are read from three sides: the file on
 * disk, the requests the server recorded, and the log and milestone events in the sink. The
 * hand-off runs in the background, so its effects are polled for and not expected at once.
 */
#include "installer/src/run/mission.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/fs/atomic_file.h"
#include "installer/src/manifest/embedded_manifest.h"
#include "installer/tests/support/drive.h"
#include "installer/tests/support/recording_sink.h"
#include "platform/env/fake_env.h"
#include "tests/support/eventually.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"

namespace installer {
namespace {

using namespace std::chrono_literals;
using installertest::RecordingSink;
using nlohmann::json;
using testsupport::ScriptedConnection;
using testsupport::SeenRequest;

// The order of the members matters, as they are destroyed from the last to the first: the runtime
// takes its clock from env, and the server's handler uses mu and mission_answers, so each of these
// is declared before its user.
class MissionTest : public ::testing::Test {
 protected:
  void SetUp() override { env.vars = {{"CORVANTIS_SANDBOX", tmp.path().string()}}; }
  void TearDown() override {
    // Hand-offs still sleeping end with the run time; nothing is left to reach the server.
    engine.reset();
  }

  // Keeps the embedded manifest apart from its mission section, which the test's settings replace;
  // nullopt gives an engine with no mission API. The sandbox variable is set in SetUp, before this
  // runs.
  void build(std::optional<MissionCfg> cfg) {
    Manifest m = load_embedded_manifest();
    m.mission = std::move(cfg);
    auto built = build_engine_context({runtime, env}, std::move(m),
                                      PayloadLocations{PayloadLocations::Folder{"/opt/q/payload"}}, sink, false);
    ASSERT_TRUE(built.ok());
    engine = *built;
  }
  // Sets the addresses and the token file and leaves window and file at their defaults; the tests
  // rely on that default window being "quiet". The {data} placeholder stands for the directory
  // that data() returns, where the tests write the token.
  MissionCfg server_cfg() {
    MissionCfg cfg;
    cfg.api = server.url("/v1/missions");
    cfg.health = server.url("/health");
    cfg.token_file = "{data}/runtime-token";
    return cfg;
  }
  std::string data() const { return paths_snapshot(*engine).data; }

  // Moves the fake clock to each waiting timer, never during an HTTP call, until `pred` holds.
  template <class Pred>
  bool run_until(Pred pred) {
    return installertest::drive_until(runtime, *env.fake_clock, pred);
  }
  // Leaves out the health checks, so an index here counts mission posts, while an index into
  // server.requests() counts both kinds.
  std::vector<SeenRequest> posts() const {
    std::vector<SeenRequest> out;
    for (auto& r : server.requests())
      if (r.method == "POST") out.push_back(r);
    return out;
  }
  std::vector<std::string> milestones() const { return sink->dumps("engine:milestone"); }

  testsupport::TempDir tmp{"qb-mission"};
  platform::FakeEnv env;
  // Timers run on the fake clock: a retry delay ends when a test advances that clock, however much
  // real time passes.
  base::async::TaskRunner runtime{{.workers = 2, .blocking_threads = 4, .clock = env.fake_clock}};
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  // Answers health with 200 and missions with what `mission_answers` holds, in turn.
  std::vector<std::pair<int, std::string>> mission_answers;
  // Guards mission_answers inside the handler. Tests fill the list without the lock, so they must
  // do it while no hand-off can be posting.
  std::mutex mu;
  testsupport::ScriptedServer server{[this](const SeenRequest& req, ScriptedConnection& conn) {
    if (req.method == "GET") {
      conn.write(testsupport::http_answer(200, "OK", {}, "ok"));
      return;
    }
    // The answer once the list is used up: a success without an id. Tests that don't care about
    // the reply leave the list empty.
    std::pair<int, std::string> answer{200, "{}"};
    {
      std::lock_guard<std::mutex> g(mu);
      if (!mission_answers.empty()) {
        answer = mission_answers.front();
        mission_answers.erase(mission_answers.begin());
      }
    }
    conn.write(testsupport::http_answer(answer.first, "X", {{"Content-Type", "application/json"}}, answer.second));
  }};
  std::shared_ptr<Engine> engine;
};

TEST_F(MissionTest, TheSavedFileIsExactAndWithoutAnApiNothingIsQueued) {
  build(std::nullopt);
  // Fixes the wall clock so that createdAt, and with it the whole text of the file, can be
  // compared exactly.
  env.fake_clock->set_wall(base::WallTime(std::chrono::seconds(1700000000)));
  auto saved = save_first_mission(engine, "  Refactor the parser \n", std::nullopt);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->file, data() + "/first-mission.json");
  EXPECT_FALSE(saved->will_queue);
  EXPECT_EQ(mission_save_json(*saved), (json{{"file", saved->file}, {"willQueue", false}}));
  EXPECT_EQ(testsupport::read_text(saved->file),
            "{\n  \"createdAt\": 1700000000,\n  \"mission\": \"Refactor the parser\",\n  \"platform\": \"mac-m1\",\n"
            "  \"source\": \"installer\",\n  \"window\": \"quiet\"\n}");
  // A second save overwrites the same file, and a window given by the caller wins over the default
  // "quiet".
  saved = save_first_mission(engine, "Second", "now");
  ASSERT_TRUE(saved);
  EXPECT_NE(testsupport::read_text(saved->file).find("\"window\": \"now\""), std::string::npos);
  EXPECT_FALSE(engine->pending_mission.get());

  // Removed first, so that the check below shows that the blank text wrote nothing; otherwise the
  // file of the save before would still be there.
  std::filesystem::remove(saved->file);
  const auto blank = save_first_mission(engine, " \n\t ", "now");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "Write a mission first");
  EXPECT_FALSE(std::filesystem::exists(data() + "/first-mission.json"));
}

TEST_F(MissionTest, TheHandOffWaitsForTheCoreAndHealthRetriesA401AndQueuesOnA200) {
  MissionCfg cfg = server_cfg();
  cfg.window = "now";
  cfg.file = "{data}/missions/first.json";
  build(cfg);
  // The blank and the newline around the key must be trimmed, as the header expected below is
  // exactly "Bearer t1".
  testsupport::write_text(data() + "/runtime-token", " t1\n");
  mission_answers = {{401, "{}"}, {200, R"({"id":"job-7","status":"queued","estimated_start":"22:00"})"}};
  auto saved = save_first_mission(engine, "Ship it", std::nullopt);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(saved->will_queue);
  EXPECT_EQ(saved->file, data() + "/missions/first.json");

  // Nothing goes out before the core is ready: each time its retry delay is over, the hand-off
  // finds the core not ready and goes back to sleep (a request would have come before).
  auto sleeps_until = [&](base::MonoTime t) {
    return testsupport::eventually([&] {
      const auto all = runtime.timers();
      return std::find(all.begin(), all.end(), t) != all.end();
    });
  };
  const base::MonoTime saved_at = env.fake_clock->now();
  ASSERT_TRUE(sleeps_until(saved_at + 3s));
  // Each round moves the clock to the timer that is due and waits for the next one: at 3 s the
  // timer for 6 s appears, at 6 s the one for 9 s, at 9 s the one for 12 s. Three wake-ups thus
  // pass without a request.
  for (const base::MonoTime retry : {saved_at + 3s, saved_at + 6s, saved_at + 9s}) {
    env.fake_clock->advance(retry - env.fake_clock->now());
    ASSERT_TRUE(sleeps_until(retry + 3s));
  }
  EXPECT_TRUE(server.requests().empty());

  engine->core_ready = true;
  ASSERT_TRUE(run_until([&] { return posts().size() == 1; }));
  // Changed between the two posts: the second can carry "Bearer t2" only if the token is read anew
  // for each attempt.
  testsupport::write_text(data() + "/runtime-token", "t2");
  ASSERT_TRUE(run_until([&] { return !milestones().empty(); }));

  const auto seen = server.requests();
  // Two rounds of a health check and a post: the first post gets the 401, the second the 200.
  // Health is thus asked again before the retry.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method + " " + seen[0].target, "GET /health");
  EXPECT_EQ(seen[1].method + " " + seen[1].target, "POST /v1/missions");
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer t1");
  EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[1].body, R"({"app":"installer","kind":"best_of_n","messages":[{"content":"Ship it","role":"user"}],"window":"now"})");
  EXPECT_EQ(seen[2].target, "/health");
  EXPECT_EQ(seen[3].header("Authorization"), "Bearer t2") << "the token file is read again";

  const auto m = json::parse(milestones().at(0));
  // The value of t depends on how far the clock was driven, so it is compared with itself here and
  // gets a lower bound below.
  EXPECT_EQ(m, (json{{"kind", "mission-queued"}, {"jobId", "job-7"}, {"status", "queued"}, {"estimatedStart", "22:00"},
                     {"window", "now"}, {"t", m["t"]}}));
  EXPECT_GE(m["t"].get<int>(), 3000);
  const auto logs = sink->dumps("engine:log");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(json::parse(logs[0])["text"], "First night queued (job-7)");
  EXPECT_EQ(json::parse(logs[0])["comp"], "mission");
  EXPECT_EQ(json::parse(logs[0])["level"], "ok");
  EXPECT_FALSE(engine->pending_mission.get());
  // The running flag may drop a little after the milestone is sent, so it is polled.
  EXPECT_TRUE(testsupport::eventually([&] { return !engine->handoff_running.load(); }));
}

// Unlike a 401, a 500 ends the hand-off after one post. The mission stays in pending_mission, and
// the next save starts a new hand-off with its own text.
TEST_F(MissionTest, ARefusalIsAWarningAndTheMissionStaysPending) {
  MissionCfg cfg = server_cfg();
  cfg.health.reset();
  cfg.token_file = "{data}/no-such-token";
  build(cfg);
  engine->core_ready = true;
  mission_answers = {{500, "oops"}};
  ASSERT_TRUE(save_first_mission(engine, "Try", std::nullopt));
  ASSERT_TRUE(run_until([&] { return !sink->dumps("engine:log").empty(); }));
  EXPECT_EQ(json::parse(sink->dumps("engine:log")[0])["text"],
            "Runtime refused the mission (HTTP 500); it is saved for later");
  EXPECT_EQ(json::parse(sink->dumps("engine:log")[0])["level"], "warn");
  EXPECT_FALSE(posts().at(0).header("Authorization")) << "no token file, no header";
  // Once the hand-off is over, no late milestone or change of the pending mission can upset the
  // checks that follow.
  EXPECT_TRUE(testsupport::eventually([&] { return !engine->handoff_running.load(); }));
  EXPECT_TRUE(milestones().empty());
  EXPECT_EQ(engine->pending_mission.get(), (std::pair<std::string, std::string>{"Try", "quiet"}));

  // A reply without an id, or that is not JSON, still queues; its values are null. A token file
  // far larger than any key is not sent.
  testsupport::write_text(data() + "/no-such-token", std::string(100 << 10, 'k'));
  // 202 is accepted just as 200 is, even though the body can't be parsed.
  mission_answers = {{202, "not json"}};
  ASSERT_TRUE(save_first_mission(engine, "Again", std::nullopt));
  ASSERT_TRUE(run_until([&] { return !milestones().empty(); }));
  const auto m = json::parse(milestones()[0]);
  EXPECT_EQ(m["jobId"], nullptr);
  EXPECT_EQ(m["status"], nullptr);
  EXPECT_EQ(m["estimatedStart"], nullptr);
  // Without an id the text falls back to "job". The last entry is read because the warning about
  // the 500 is still in the sink.
  EXPECT_EQ(json::parse(sink->dumps("engine:log").back())["text"], "First night queued (job)");
  EXPECT_FALSE(posts().back().header("Authorization"));
}

TEST_F(MissionTest, OneHandOffAtATimeAndNoSavedMissionIsLost) {
  build(server_cfg());
  // Two saves before the core is ready: one hand-off, the later text.
  ASSERT_TRUE(save_first_mission(engine, "First", std::nullopt));
  // The first hand-off is still waiting for the core, so this save replaces the pending text and
  // starts no second hand-off.
  ASSERT_TRUE(save_first_mission(engine, "Second", std::nullopt));
  engine->core_ready = true;
  ASSERT_TRUE(run_until([&] { return !milestones().empty(); }));
  ASSERT_EQ(posts().size(), 1u);
  EXPECT_NE(posts()[0].body.find("\"content\":\"Second\""), std::string::npos);
  EXPECT_TRUE(testsupport::eventually([&] { return !engine->handoff_running.load(); }));

  // A mission saved while one is on its way is posted next, not dropped with the first.
  std::atomic<bool> saved_meanwhile{false};
  // Replaces the fixture's handler, so health checks get this 200 as well and mission_answers is
  // no longer used.
  server.set_handler([&](const SeenRequest& req, ScriptedConnection& conn) {
    // exchange lets just the first post save a mission. Without it the post of "Newest" would save
    // again, and the hand-offs would never end.
    if (req.method == "POST" && !saved_meanwhile.exchange(true)) {
      ASSERT_TRUE(save_first_mission(engine, "Newest", std::nullopt));
    }
    conn.write(testsupport::http_answer(200, "OK", {}, "{}"));
  });
  ASSERT_TRUE(save_first_mission(engine, "Third", std::nullopt));
  // Three milestones in all, as the sink still holds the one for "Second"; "Third" and "Newest"
  // add the others.
  ASSERT_TRUE(run_until([&] { return milestones().size() == 3; }));
  ASSERT_EQ(posts().size(), 3u);
  EXPECT_NE(posts()[1].body.find("\"content\":\"Third\""), std::string::npos);
  EXPECT_NE(posts()[2].body.find("\"content\":\"Newest\""), std::string::npos);
  EXPECT_TRUE(testsupport::eventually([&] { return !engine->handoff_running.load(); }));
  EXPECT_FALSE(engine->pending_mission.get());
}

// The mission and the runtime's key go to this machine only.
TEST_F(MissionTest, AnApiElsewhereIsNeverCalled) {
  MissionCfg cfg = server_cfg();
  cfg.api = "https://runtime.example.com/v1/missions";
  build(cfg);
  engine->core_ready = true;
  auto saved = save_first_mission(engine, "Leak nothing", std::nullopt);
  ASSERT_TRUE(saved);
  // False although an API is set and the core is ready: the host of the address decides, and the
  // file is still written.
  EXPECT_FALSE(saved->will_queue);
  EXPECT_TRUE(std::filesystem::exists(saved->file));
  EXPECT_FALSE(engine->pending_mission.get());
  // Read without driving the clock: the warning is already there when save_first_mission returns.
  EXPECT_EQ(json::parse(sink->dumps("engine:log").at(0))["text"],
            "The mission API https://runtime.example.com/v1/missions is not on this machine; the mission is saved for later");
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace installer
