// The page server and its page API in-process: a real server on a free loopback port, the
// page-server threads, and a raw HTTP client.
#include <gtest/gtest.h>

#include <thread>

#include "app/src/runtime/runtime_state.h"
#include "app/src/server/page_api.h"
#include "app/src/server/page_setup.h"
#include "platform/env/fake_env.h"
#include "app/tests/shell/log_capture.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"

namespace app {
namespace {
using nlohmann::json;
using testsupport::build_request;
using testsupport::http_exchange;
using Headers = std::vector<std::pair<std::string, std::string>>;

// SetUp gives this value to the server both as the expected token and inside the meta block, so
// requests and the index page are checked against the same text.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// Gives each test its own running server, web root, key store directory and fake environment, so
// stored keys, activity counts and log lines do not carry over from one test to the next. Tests
// talk to it over HTTP through call() and with_token(), then look at app_state, power and log for
// the effects that the reply does not show.
class PageApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // The comment in the head is the placeholder that the server replaces with its meta tags;
    // IndexGetsTheMetaBlockAndKeysTag compares the page that results.
    testsupport::write_text(web.path() / "index.html", "<head><!--QB_MAC_META--></head>");
    // Port 0 lets the system pick a free port, so the real number is known only after the bind and
    // has to be read back from the server.
    auto bound = base::http::Server::bind("127.0.0.1", 0);
    ASSERT_TRUE(bound) << bound.error();
    server = *bound;
    port = server->port();
    SystemFacts facts;
    facts.chip = "Apple M3";
    facts.chip_family = "m3";
    // Built on the fake environment, so a sleep hold taken by the activity route shows up in the
    // power backend that the tests inspect.
    app_state = std::make_shared<AppState>(facts, env);
    auto runtime = std::make_shared<RuntimeState>(env);
    cloud = make_cloud_context(open_key_store(base::posix_file_ops(), state_dir.path()), nullptr);
    // Filled in through a non-const pointer before any loop starts; the fixture then keeps it only
    // as a pointer to const.
    auto st = std::make_shared<PageServerState>();
    st->web_root = web.path();
    st->page_token = kToken;
    st->meta_block = "<meta name=\"qb-mac-token\" content=\"" + std::string(kToken) + "\">";
    st->app_state = app_state;
    st->runtime = runtime;
    st->cloud = cloud;
    // Has to be the port really bound, because the Host header is checked against it.
    st->page_port = port;
    state = st;
    // The loops run on the route threads, as in the app: their stacks are the app's.
    for (int i = 0; i < 2; ++i) {
      // The lambda holds its own shared pointers to the server and the state, not the fixture's
      // this, so both stay alive until the loop returns.
      ASSERT_TRUE(st->route_threads->submit([server = server, st] { page_server_loop(server, st); }));
    }
  }
  // The server is shut down first so that the loops can end; the route threads are then given up
  // to 30 seconds to finish. In the other order the wait would be for loops that are still
  // serving.
  void TearDown() override {
    server->shutdown();
    EXPECT_TRUE(state->route_threads->shutdown(std::chrono::seconds(30)));
  }

  // Sends one request with the Host value the server expects. A failed exchange is recorded as a
  // test failure but still returns a default response, so the calling test goes on and its own
  // checks fail too.
  testsupport::RawResponse call(const std::string& method, const std::string& target, Headers headers = {},
                                std::optional<std::string> body = std::nullopt) {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    // The last argument tells the client that the request was a HEAD, whose response has no body
    // to wait for even if it states a length.
    auto r = http_exchange("127.0.0.1", port,
                           build_request(method, target, host, headers, body ? std::optional<std::string_view>(*body)
                                                                              : std::nullopt),
                           method == "HEAD");
    EXPECT_TRUE(r) << method << " " << target;
    return r.value_or(testsupport::RawResponse{});
  }
  testsupport::RawResponse with_token(const std::string& method, const std::string& target,
                                      std::optional<std::string> body = std::nullopt) {
    return call(method, target, {{"X-QB-Mac-Token", kToken}}, std::move(body));
  }

  // Members are destroyed in reverse order, so both directories outlive the server, the state and
  // the key store context that use them.
  testsupport::TempDir web{"qb-page-web"};
  testsupport::TempDir state_dir{"qb-page-state"};
  std::shared_ptr<CloudContext> cloud;
  platform::FakeEnv env;
  // Initialised from env, so it must stay declared after it.
  std::shared_ptr<platform::FakePowerBackend> power = env.power_backend;
  std::shared_ptr<AppState> app_state;
  std::shared_ptr<base::http::Server> server;
  std::shared_ptr<const PageServerState> state;
  std::uint16_t port = 0;
  // As a member it exists before SetUp runs, so lines logged during startup can be captured as
  // well; tests should therefore search for or filter lines instead of relying on the total.
  testing::LogCapture log;
};

// With duplicates only the first header counts, in both directions: a right token followed by a
// wrong one passes, and a wrong one followed by the right one does not. The token with an added
// "0" guards against a prefix compare.
TEST_F(PageApi, TokenIsTheFirstHeaderOfThatNameInAnyCase) {
  struct Case {
    Headers headers;
    int status;
  } cases[] = {
      {{}, 403},
      {{{"X-QB-Mac-Token", "wrong"}}, 403},
      {{{"x-qb-mac-token", kToken}}, 200},
      {{{"X-QB-MAC-TOKEN", kToken}}, 200},
      {{{"X-QB-Mac-Token", kToken}, {"X-QB-Mac-Token", "wrong"}}, 200},
      {{{"X-QB-Mac-Token", "wrong"}, {"X-QB-Mac-Token", kToken}}, 403},
      {{{"X-QB-Mac-Token", std::string(kToken) + "0"}}, 403},
  };
  for (const auto& c : cases) {
    const auto r = call("GET", "/__qb/keys", c.headers);
    EXPECT_EQ(r.status, c.status) << (c.headers.empty() ? "<none>" : c.headers[0].second);
    if (c.status == 403) {
      EXPECT_EQ(r.body, R"({"error":"token"})");
    }
  }
}

// These route groups report errors as an object with code and message, unlike the flat
// {"error":"token"} of the keys route. The token is checked before the route is looked up:
// /__qb/runtime/check is refused with 403 here, yet gives 404 once the token is right.
TEST_F(PageApi, RuntimeBridgeAndCloudRoutesRefuseWithTheNestedForm) {
  const std::string nested = R"({"error":{"code":"token","message":"this route answers the app's own page only"}})";
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/__qb/runtime"}, {"POST", "/__qb/bridge/ack"}, {"GET", "/__qb/runtime/check"},
           {"POST", "/__qb/cloud/openai/v1/models"}, {"DELETE", "/__qb/cloud/"}}) {
    const auto r = call(method, target, {{"X-QB-Mac-Token", "nope"}});
    EXPECT_EQ(r.status, 403) << target;
    EXPECT_EQ(r.body, nested) << target;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
  }
}

// The token is sent so that the 404 comes from the routing. A known path with the wrong method
// also gives 404, not 405, and paths are case-sensitive, as /__qb/Ping shows.
TEST_F(PageApi, UnknownRoutesAndMethods) {
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/__qb/diag"}, {"GET", "/__qb/activity"}, {"HEAD", "/__qb/ping"}, {"PUT", "/__qb/keys"},
           {"POST", "/__qb/ping"}, {"GET", "/__qb/bridge"}, {"GET", "/__qb/"}, {"OPTIONS", "/__qb/blank"},
           {"GET", "/__qb/Ping"}}) {
    const auto r = with_token(method, target);
    EXPECT_EQ(r.status, 404) << method << " " << target;
    if (method != "HEAD") {
      EXPECT_EQ(r.body, R"({"error":"no such route"})") << target;
    }
  }
  // With the token the runtime and bridge routes reach their handler, which answers for itself.
  for (const auto& [target, status, body] : std::vector<std::tuple<std::string, int, std::string>>{
           {"/__qb/runtime/check?x=1", 404, R"({"error":"no such route"})"},
           {"/__qb/bridge/7/end", 405, R"({"error":"method"})"}}) {
    const auto r = with_token("GET", target);
    EXPECT_EQ(r.status, status) << target;
    EXPECT_EQ(r.body, body) << target;
  }
}

TEST_F(PageApi, OpenRoutesAnswerWithoutAToken) {
  auto blank = call("GET", "/__qb/blank");
  EXPECT_EQ(blank.status, 200);
  EXPECT_EQ(blank.body, kBlankPage);
  EXPECT_EQ(blank.body.size(), 100u);
  EXPECT_EQ(blank.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(blank.header("Cache-Control"), "no-store");

  auto ping = call("GET", "/__qb/ping");
  EXPECT_EQ(ping.body, R"({"app":"com.corvantis.quellbrook-m1-m4","version":"0.92.7"})");

  auto system = call("GET", "/__qb/system");
  EXPECT_EQ(system.status, 200);
  EXPECT_EQ(json::parse(system.body), serialize_system_facts(app_state->facts));
  // The parsed comparison above ignores member order, so the raw text is checked too: "arch" has
  // to come first.
  EXPECT_EQ(system.body.rfind("{\"arch\":", 0), 0u);

  auto memory = call("GET", "/__qb/memory");
  EXPECT_EQ(memory.status, 200);
  // Only the shape and the permitted pressure names are checked, not the figures.
  const json m = json::parse(memory.body);
  EXPECT_TRUE(m.contains("free_pct") && m.contains("swap_used_bytes"));
  EXPECT_TRUE(m["pressure"] == "normal" || m["pressure"] == "warn" || m["pressure"] == "critical");
}

// Follows the hold through being taken, released and refused. In the reply, "awake" tells whether
// a hold is really in place, not whether the page said it was busy.
TEST_F(PageApi, ActivityBeaconsDriveTheIdleSleepHold) {
  auto r = with_token("POST", "/__qb/activity", R"({"busy":true,"running":2})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"awake":true,"ok":true})");
  EXPECT_EQ(app_state->activity.counts.running, 2u);
  EXPECT_EQ(app_state->activity.counts.queued, 0u);
  EXPECT_EQ(power->held_count(), 1u);

  r = with_token("POST", "/__qb/activity", R"({"busy":false,"running":0,"queued":0})");
  EXPECT_EQ(r.body, R"({"awake":false,"ok":true})");
  EXPECT_EQ(power->held_count(), 0u);

  // When the hold cannot be created the request still succeeds with "awake" false, but the
  // activity stays marked as active.
  power->set_fail_create(true);
  r = with_token("POST", "/__qb/activity", R"({"busy":true,"running":1,"queued":1})");
  EXPECT_EQ(r.body, R"({"awake":false,"ok":true})");
  EXPECT_TRUE(app_state->activity.active.load());
}

// Only a true boolean counts as busy, and only non-negative integers count as numbers. 2.0 and 1e2
// are floating point to the JSON parser and give 0. The largest 64-bit value,
// 18446744073709551615, is kept, while one more no longer fits an integer and gives 0.
TEST(ActivityBeaconParse, OddMembersCountAsIdleAndZero) {
  struct Case {
    const char* body;
    bool busy;
    std::uint64_t running, queued;
  } cases[] = {
      {R"({"busy":true,"running":2})", true, 2, 0},
      {R"({"busy":"true","running":2,"queued":3})", false, 2, 3},
      {R"({"busy":1,"running":-1,"queued":2.0})", false, 0, 0},
      {R"({"running":1e2,"queued":18446744073709551615})", false, 0, 18446744073709551615ull},
      {R"({"running":18446744073709551616})", false, 0, 0},
      {R"([true,1,2])", false, 0, 0},
  };
  for (const auto& c : cases) {
    const ActivityBeacon b = parse_activity_beacon(json::parse(c.body));
    EXPECT_EQ(b.busy, c.busy) << c.body;
    EXPECT_EQ(b.running, c.running) << c.body;
    EXPECT_EQ(b.queued, c.queued) << c.body;
  }
}

TEST_F(PageApi, BodiesAreCutAtTheirLimit) {
  // A body whose first 4096 bytes are one JSON value is read as that value.
  std::string padded = R"({"busy":false})" + std::string(5000, ' ');
  // The object takes 14 bytes, so the cut leaves it whole with 4082 spaces behind it, and trailing
  // white space is valid JSON.
  EXPECT_EQ(with_token("POST", "/__qb/activity", padded).status, 200);
  // Here the cut falls inside the "pad" string, so what is left is an unterminated object and is
  // refused.
  std::string long_object = R"({"busy":false,"pad":")" + std::string(5000, 'x') + "\"}";
  auto r = with_token("POST", "/__qb/activity", long_object);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"body"})");
  // The keys route has a higher limit, so this needs a longer value to be cut in the same way.
  r = with_token("POST", "/__qb/keys", R"({"provider":"openai","value":")" + std::string(20000, 'k') + "\"}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"body"})");
  EXPECT_EQ(with_token("POST", "/__qb/activity", "not json").status, 400);
  EXPECT_EQ(with_token("POST", "/__qb/activity", "").status, 400);
}

// A report that cannot be parsed is still answered with 200 and logged as null, in contrast to the
// 400 of the activity and keys routes.
TEST_F(PageApi, DiagLogsTheReportAndNotesTheSelfTest) {
  auto r = with_token("POST", "/__qb/diag", R"({"b":1,"a":"x\ny"})");
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_FALSE(app_state->page_selftest_reported.load());
  r = with_token("POST", "/__qb/diag", "{broken");
  EXPECT_EQ(r.status, 200);
  // Having the "selftest" member is what sets the flag; its value does not matter, so false counts
  // as reported.
  r = with_token("POST", "/__qb/diag", R"({"selftest":false})");
  EXPECT_TRUE(app_state->page_selftest_reported.load());
  // Nesting up to the depth bound is logged like any report; deeper (brackets inside strings do not
  // count) is a bad report, not a crash of the route thread that writes it back out.
  auto nested = [](int depth, const std::string& open, const std::string& close) {
    // Wraps a single 0 in depth levels: a depth of 2 with square brackets gives [[0]].
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    text += "0";
    for (int i = 0; i < depth; ++i) text += close;
    return text;
  };
  const std::string at_bound = nested(kPageJsonDepth, "[", "]");
  // 8000 brackets, but all inside one string, so the value is only one level deep and must be
  // logged whole.
  const std::string brackets_in_string = R"({"s":")" + std::string(8000, '[') + R"("})";
  struct Case {
    std::string body;
    std::string logged;
  } cases[] = {
      {at_bound, "page: " + at_bound},
      {brackets_in_string, "page: " + brackets_in_string},
      {nested(kPageJsonDepth + 1, "[", "]"), "page: null"},
      {nested(2000, "{\"a\":", "}"), "page: null"},
      {std::string(8000, '[') + std::string(8000, ']'), "page: null"},
  };
  for (const auto& c : cases) {
    r = with_token("POST", "/__qb/diag", c.body);
    EXPECT_EQ(r.status, 200);
  }
  std::vector<std::string> lines;
  for (const auto& l : log.lines()) {
    if (l.rfind("page: ", 0) == 0) lines.push_back(l);
  }
  // Three lines come from the posts at the top and one from each case. This has to be an ASSERT,
  // since the indexing below would run past the end of a shorter list.
  ASSERT_EQ(lines.size(), 3u + std::size(cases));
  // The report is written out again, not copied: members come out sorted by name, and the newline
  // stays escaped, so one report takes one log line.
  EXPECT_EQ(lines[0], R"(page: {"a":"x\ny","b":1})");
  EXPECT_EQ(lines[1], "page: null");
  EXPECT_EQ(lines[2], R"(page: {"selftest":false})");
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(lines[3 + i], cases[i].logged) << i;
}

TEST_F(PageApi, KeysAreStoredListedAndClearedThroughTheStore) {
  auto r = with_token("GET", "/__qb/keys");
  EXPECT_EQ(r.body, R"({"providers":[],"store_error":null})");

  // The blank and the newline around the value are trimmed before it is stored. Replies list
  // provider names only, in sorted order whatever the order of storing.
  r = with_token("POST", "/__qb/keys", R"({"provider":"openai","value":" sk-test \n"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true,"providers":["openai"]})");
  r = with_token("POST", "/__qb/keys", R"({"provider":"anthropic","value":"ak"})");
  EXPECT_EQ(r.body, R"({"ok":true,"providers":["anthropic","openai"]})");
  EXPECT_EQ(with_token("GET", "/__qb/keys").body, R"({"providers":["anthropic","openai"],"store_error":null})");
  // The index's keys tag is built afresh for every load.
  EXPECT_NE(call("GET", "/").body.find("<meta name=\"qb-mac-keys\" content=\"[&quot;anthropic&quot;,&quot;openai&quot;]\">"),
            std::string::npos);

  // A value that is empty after trimming removes the stored key, so the same route both stores and
  // clears.
  r = with_token("POST", "/__qb/keys", R"({"provider":"openai","value":"   "})");
  EXPECT_EQ(r.body, R"({"ok":true,"providers":["anthropic"]})");
  r = with_token("POST", "/__qb/keys", R"({"provider":"nobody","value":"k"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"unknown_provider: nobody"})");
  // A missing provider is handled as an empty name, hence the message that ends after the colon.
  r = with_token("POST", "/__qb/keys", R"({"value":"k"})");
  EXPECT_EQ(r.body, R"({"error":"unknown_provider: "})");

  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "keys: openai stored"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "keys: openai cleared"), lines.end());
}

// A secret.key of 31 bytes keeps the store from opening. The context is still created and carries
// the reason, and the keys tag shows an empty list, so the page can be built without a working
// store.
TEST(PageApiClosedStore, KeysReportTheReason) {
  testsupport::TempDir home{"qb-page-closed"};
  testsupport::write_text(home.path() / "secret.key", std::string(31, 'k'));
  auto cloud = make_cloud_context(open_key_store(base::posix_file_ops(), home.path()), nullptr);
  EXPECT_EQ(cloud->key_store_error, "brek_keyfile_corrupt");
  EXPECT_EQ(keys_meta_tag(cloud), "\n  <meta name=\"qb-mac-keys\" content=\"[]\">");
}

TEST_F(PageApi, IndexGetsTheMetaBlockAndKeysTag) {
  auto r = call("GET", "/");
  EXPECT_EQ(r.status, 200);
  // Comparing the whole body shows that the placeholder is gone and that the keys tag follows the
  // meta block on a line of its own.
  EXPECT_EQ(r.body, "<head><meta name=\"qb-mac-token\" content=\"" + std::string(kToken) +
                        "\">\n  <meta name=\"qb-mac-keys\" content=\"[]\"></head>");
  EXPECT_EQ(r.header("Cache-Control"), "no-cache");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
}

TEST_F(PageApi, BadHostIsRefusedBeforeTheApi) {
  // Sent directly because call() would add the right Host. This one has no port, so it does not
  // match, and even a route that needs no token is refused.
  auto r = http_exchange("127.0.0.1", port, build_request("GET", "/__qb/ping", "localhost"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 421);
  EXPECT_EQ(r->body, "misdirected request");
  EXPECT_EQ(r->header("Content-Type"), "text/plain");
}

}  // namespace
}  // namespace app
