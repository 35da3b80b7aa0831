/*
 * Runs a component's post-install steps through run_post_steps and checks that they go in list
 * order, that a required failure ends the list and that the done message comes back otherwise.
 * post() puts the steps into comp, rebuilds the context for it and waits for the result; phases(),
 * logs() and the fake tools' calls then show what happened. Health waits are measured on the fake
 * clock.
 */
#include "installer/src/install/post_steps.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>

#include "installer/tests/support/engine_fixture.h"
#include "installer/tests/support/fake_tools.h"
#include "tests/support/http_client.h"
#include "tests/support/scripted_server.h"

namespace installer {
namespace {

using namespace std::chrono_literals;
using installertest::FakeTools;
using Strings = std::vector<std::string>;

PostStep step(std::string label) {
  PostStep s;
  s.label = std::move(label);
  return s;
}

class PostStepsTest : public installertest::EngineFixture {
 protected:
  void SetUp() override {
    build(installertest::manifest_of({}));
    // Exits with its first argument, or 0 without one: {"tool", "3"} fails with code 3.
    fakes.add("tool", "exit \"${1:-0}\"");
    fakes.add("osascript", installertest::kOsascriptRunsTheLine);
  }
  base::Result<std::string> post(const std::vector<PostStep>& steps) {
    // comp is filled before the context, which takes its id. Both are members so that a run
    // spawned outside post() can go on using them.
    comp = installertest::component("svc");
    comp.post = steps;
    context = std::make_unique<InstallCtx>(
        InstallCtx{paths_snapshot(*engine), *engine, comp.id, false, false, CommandHost{runtime, env}});
    return run(run_post_steps("Installed", *engine, comp, *context));
  }
  Strings ran() const {
    Strings out;
    for (const auto& c : fakes.calls()) {
      if (c[0] == "tool") out.push_back(c.size() > 1 ? c[1] : "");
    }
    return out;
  }

  FakeTools fakes;
  Component comp;
  std::unique_ptr<InstallCtx> context;
};

TEST_F(PostStepsTest, WithoutStepsTheDoneMessageComesBackAndNoPhaseIsSet) {
  auto r = post({});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "Installed");
  EXPECT_TRUE(phases().empty());
}

TEST_F(PostStepsTest, StepsForOtherSystemsAreSkippedSilentlyAndEachOtherStepShowsItsLabel) {
  // Names are compared with case, so MacOS does not match macos; a step without an os is not
  // skipped. plain and mac have no action, so an empty ran() shows that neither skipped command
  // started.
  PostStep linux_only = step("linux"), capitals = step("capitals"), plain = step("plain");
  linux_only.os = "linux";
  linux_only.run = {"tool"};
  capitals.os = "MacOS";
  capitals.run = {"tool"};
  PostStep mac = step("mac");
  mac.os = "macos";
  auto r = post({linux_only, capitals, plain, mac});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(phases(), (Strings{"svc configuring plain", "svc configuring mac"}));
  EXPECT_TRUE(ran().empty());
}

TEST_F(PostStepsTest, WriteJsonMergesIntoTheFileExpandingTheValuesButNotTheMemberNames) {
  const Paths p = paths_snapshot(*engine);
  const std::filesystem::path file = p.config + "/agent.json";
  std::filesystem::create_directories(file.parent_path());
  testsupport::write_text(file, R"({"kept":true,"{home}":{"dir":"old"}})");
  PostStep s = step("settings");
  // The member named {home} stays literal and so meets the one already in the file: its dir
  // changes from old to the expanded path, list is added, and kept survives.
  s.write_json = WriteJson{"{config}/agent.json", nlohmann::json::parse(R"({"{home}":{"dir":"{home}/x","list":["{os}",1,null]}})")};
  ASSERT_TRUE(post({s}).ok());
  EXPECT_EQ(nlohmann::json::parse(testsupport::read_text(file)).dump(),
            R"({"kept":true,"{home}":{"dir":")" + p.home + R"(/x","list":["macos",1,null]}})");
  // A new file is made readable by the programs it is for (0666 before the umask).
  const std::filesystem::path fresh = p.config + "/new/agent.json";
  s.write_json = WriteJson{fresh.string(), nlohmann::json{{"a", 1}}};
  ASSERT_TRUE(post({s}).ok());
  EXPECT_EQ(testsupport::read_text(fresh), "{\n  \"a\": 1\n}");
  // The mask can only be read by setting it, so the second call puts it back. With a mask of 022
  // the expected mode is 0666 & ~022 = 0644.
  const mode_t umask = ::umask(0);
  ::umask(umask);
  EXPECT_EQ(static_cast<unsigned>(std::filesystem::status(fresh).permissions()), 0666u & ~umask);
}

TEST_F(PostStepsTest, ARequiredFailureStopsTheListAndAnOptionalOneOnlyWarns) {
  PostStep optional_fail = step("optional"), required_fail = step("required"), later = step("later");
  optional_fail.run = {"tool", "2"};
  optional_fail.optional = true;
  required_fail.run = {"tool", "3"};
  later.run = {"tool", "0"};
  auto r = post({optional_fail, required_fail, later});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "required: tool exited with code 3");
  EXPECT_EQ(ran(), (Strings{"2", "3"}));
  EXPECT_EQ(logs(), (Strings{"warn svc optional: tool exited with code 2"}));
  // The status stays as the failed step set it; the required failure is returned to the caller and
  // not logged.
  EXPECT_EQ(component_status(*engine, "svc").phase, Phase::configuring);
  EXPECT_EQ(component_status(*engine, "svc").msg, "required");
}

TEST_F(PostStepsTest, CommandsRunExpandedDirectlyOrAsAdministrator) {
  PostStep direct = step("direct"), elevated = step("elevated"), missing = step("missing");
  direct.run = {"tool", "0", "{home}/a b"};
  elevated.run = {"tool", "0", "{os}"};
  elevated.elevated = true;
  missing.run = {"{home}/no-such-tool"};
  auto r = post({direct, elevated, missing});
  ASSERT_FALSE(r.ok());
  const Paths p = paths_snapshot(*engine);
  EXPECT_EQ(r.error(), "missing: " + p.home + "/no-such-tool: No such file or directory (os error 2)");
  const auto calls = fakes.calls();
  // Three records for two steps: the elevated one is recorded as osascript and again as tool when
  // the fake runs its line, and the missing program leaves none.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (Strings{"tool", "0", p.home + "/a b"}));
  EXPECT_EQ(calls[1], (Strings{"osascript", "-e", admin_script("tool", {"0", "macos"})}));
  EXPECT_EQ(calls[2], (Strings{"tool", "0", "macos"}));
}

TEST_F(PostStepsTest, AHealthWaitEndsAtTheFirstSuccessfulAnswerPollingEveryHalfSecond) {
  std::atomic<int> asked{0};
  testsupport::ScriptedServer server([&](const testsupport::SeenRequest&, testsupport::ScriptedConnection& c) {
    // Requests 1 to 4 get 503 and the fifth gets 200, so four half-second waits lie between them:
    // 4 x 0.5 s = 2 s, the bound checked below.
    const bool up = ++asked > 4;
    c.write(testsupport::http_answer(up ? 200 : 503, up ? "OK" : "Service Unavailable", {}, "x"));
  });
  PostStep s = step("health");
  s.health = server.url("/health");
  const auto t0 = env.fake_clock->now();
  ASSERT_TRUE(post({s}).ok());
  EXPECT_EQ(asked.load(), 5);
  EXPECT_GE(env.fake_clock->now() - t0, 2s);
  for (const auto& seen : server.requests()) EXPECT_EQ(seen.method, "GET");

  asked = 10;  // healthy from the start: one request, also with no time at all
  // Zero seconds still allow one request, so the address must be asked before the deadline can end
  // the wait.
  s.timeout_sec = 0;
  ASSERT_TRUE(post({s}).ok());
  EXPECT_EQ(asked.load(), 11);
}

TEST_F(PostStepsTest, AHealthUrlThatNeverAnswersFailsOnceItsTimeIsUp) {
  const std::uint16_t closed = testsupport::free_port();
  PostStep s = step("health");
  s.health = "http://127.0.0.1:" + std::to_string(closed) + "/{os}";
  s.timeout_sec = 5;
  const auto t0 = env.fake_clock->now();
  auto r = post({s});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "health: http://127.0.0.1:" + std::to_string(closed) + "/macos did not come up in time");
  EXPECT_GE(env.fake_clock->now() - t0, 5s);

  s.timeout_sec = std::numeric_limits<std::uint64_t>::max();  // a deadline no clock holds: no overflow
  s.optional = true;
  // post() would block until the step ends, so the run is spawned here with the context left from
  // the call above.
  comp.post = {s};
  auto h = runtime.spawn(run_post_steps("Installed", *engine, comp, *context));
  // The step is optional, so a deadline that wrapped into the past would end the run with a mere
  // warning; done() turning true within this second would reveal it.
  EXPECT_FALSE(drive_until([&] { return h.done(); }, 1s));
  h.cancel();
  EXPECT_TRUE(drive_until([&] { return h.done(); }));  // the step still reads `comp` until it ends
}

}  // namespace
}  // namespace installer
