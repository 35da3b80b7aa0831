// The page's runtime routes (summary, rotation, hotspot switch, key check) and the client the key
// check and the self-test call the app's own Runtime API with.
#include <gtest/gtest.h>

#include <future>

#include "app/src/runtime/bridge_readers.h"
#include "app/src/runtime/runtime_client.h"
#include "app/src/runtime/page_runtime_routes.h"
#include "bridge_harness.h"
#include "tests/support/scripted_server.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace app::testing_bridge {
namespace {

// A server on 127.0.0.1 that answers every request with the same bytes, then closes the
// connection.
testsupport::ScriptedServer canned_server(std::string answer) {
  return testsupport::ScriptedServer(
      [answer = std::move(answer)](const testsupport::SeenRequest&, testsupport::ScriptedConnection& c) {
        c.write(answer);
        // Closing matters for answers without a Content-Length, whose body ends only with the
        // connection.
        c.close();
      });
}

OwnRuntimeCall get_call(std::string path, std::optional<std::string> key = std::nullopt, std::string agent = "") {
  OwnRuntimeCall call;
  // A missing key is `nullopt`, and then no Authorization header is sent at all.
  call.path = std::move(path);
  call.key = std::move(key);
  call.user_agent = std::move(agent);
  return call;
}

TEST(OwnRuntimeClient, ReadsStatusAndBodyAsAnOutsideClientWould) {
  // The rows cover the ways a body can end: by Content-Length, by chunks (5 and 6 bytes give the
  // 11 of "hello world"), by the close of the connection, and by breaking off at 3 of 10 promised
  // bytes. A byte that is not valid UTF-8 comes back as the replacement character, EF BF BD.
  struct Case {
    const char* answer;
    std::uint16_t status;
    const char* body;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", 200,
       "hello world"},
      {"HTTP/1.1 401 Unauthorized\r\nConnection: close\r\n\r\n{\"layer\":\"corvantis-runtime\"}", 401,
       "{\"layer\":\"corvantis-runtime\"}"},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n\xff ok", 200, "\xEF\xBF\xBD ok"},
      // An answer that breaks off after its head keeps what arrived.
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 200, "abc"},
  };
  for (const auto& c : cases) {
    auto server = canned_server(c.answer);
    auto r = call_own_runtime(server.port(), get_call("/v1/models"));
    // ASSERT, because the next lines read the result, which holds only an error text when the call
    // failed.
    ASSERT_TRUE(r) << c.answer << ": " << r.error();
    EXPECT_EQ(r->status, c.status) << c.answer;
    EXPECT_EQ(r->body, c.body) << c.answer;
  }
}

TEST(OwnRuntimeClient, SendsTheKeyAndAgentOnlyWhenGivenAndReportsNothingListening) {
  auto server = canned_server("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{}");
  auto r = call_own_runtime(server.port(), get_call("/healthz", "k1", "quellbrook-selftest"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  // The result does not matter here; the call is made so that the server records a request without
  // a key.
  get_own_runtime(server.port(), "/x", std::nullopt);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/healthz");
  EXPECT_EQ(requests[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer k1");
  EXPECT_EQ(requests[0].header("User-Agent"), "quellbrook-selftest");
  EXPECT_EQ(requests[1].target, "/x");
  EXPECT_FALSE(requests[1].header("Authorization"));

  const auto port = testsupport::free_port();
  // With nothing listening, `call_own_runtime` gives an error, while `get_own_runtime` turns the
  // same failure into status 0 and an empty body. Status 0 therefore means that no answer came.
  EXPECT_FALSE(call_own_runtime(port, get_call("/healthz")));
  const auto none = get_own_runtime(port, "/healthz", std::nullopt);
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.body, "");
}

TEST(CountCorvantisModels, CountsIdsWithTheFamilyPrefix) {
  // Two of the six entries count: "corvantis/auto" and the bare prefix "corvantis/". The other
  // family, the plain number, the numeric id and the object without an id are skipped and do not
  // fail the count.
  const json data = json::parse(R"([{"id":"corvantis/auto"},{"id":"corvantis/"},{"id":"gpt-4"},5,{"id":7},{}])");
  EXPECT_EQ(count_corvantis_models(&data), 2u);
  // Something other than an array, like a null pointer, yields no count.
  const json obj = json::object();
  EXPECT_FALSE(count_corvantis_models(&obj));
  EXPECT_FALSE(count_corvantis_models(nullptr));
}

TEST(PageRuntimeRoutes, SummaryRotationAndHotspotSwitch) {
  Harness h;
  auto summary = json_of(h.page_call("GET", "/__qb/runtime"));
  EXPECT_EQ(summary["object"], "runtime");
  EXPECT_EQ(summary["port"], h.state->port);
  EXPECT_EQ(summary["token"], h.state->api_key);
  EXPECT_EQ(summary["url"], "http://127.0.0.1:" + std::to_string(h.state->port));
  EXPECT_EQ(summary["hotspot"]["object"], "hotspot");

  // Empty at first, so the first turn checks that there is a key at all and the second that it
  // differs from the one before.
  std::string last;
  for (int i = 0; i < 2; ++i) {
    auto r = h.page_call("POST", "/__qb/runtime/token/rotate", "ignored");
    ASSERT_EQ(r.status, 200);
    auto body = json_of(r);
    EXPECT_EQ(body["object"], "token_rotation");
    EXPECT_TRUE(body["rotated_at"].get<std::string>().ends_with("Z"));
    EXPECT_NE(body["token"], last);
    last = body["token"];
  }
  // The summary must show the key of the last rotation, not the one the harness started with.
  EXPECT_EQ(json_of(h.page_call("GET", "/__qb/runtime"))["token"], last);

  // A string in place of a boolean, a missing field and text that is not JSON are all refused. The
  // last body is well formed with a valid `enabled`, so only its length of over 5000 bytes can be
  // the reason.
  for (std::string bad : {std::string(R"({"enabled":"yes"})"), std::string("{}"), std::string("nope"),
                          R"({"enabled":true,"pad":")" + std::string(5000, 'x') + "\"}"}) {
    auto r = h.page_call("POST", "/__qb/runtime/hotspot", bad);
    EXPECT_EQ(r.status, 400) << bad.substr(0, 30);
    EXPECT_EQ(r.body,
              R"({"error":{"code":"invalid_request","message":"body must be {\"enabled\": true|false}","type":"invalid_request_error"}})");
  }
  // This sends false, so the switch is tested without turning a hotspot on.
  auto on = h.page_call("POST", "/__qb/runtime/hotspot", R"({"enabled":false})");
  EXPECT_EQ(on.status, 200);
  EXPECT_EQ(json_of(on)["enabled"], false);
  EXPECT_EQ(json_of(h.page_call("GET", "/__qb/runtime/hotspot"))["object"], "hotspot");
  EXPECT_EQ(json_of(h.page_call("GET", "/__qb/runtime/connect"))["api_key"], last);
}

TEST(PageRuntimeRoutes, FailedSavesAnswerWithTheirErrorText) {
  Harness h;
  // A state dir that is a file: nothing can be saved under it.
  testsupport::write_text(h.dir.path() / "blocker", "x");
  // The directory is swapped after the harness has started, so that only the saves below fail. A
  // path below a regular file cannot be created.
  h.state->state_dir = h.dir.path() / "blocker";
  auto rot = h.page_call("POST", "/__qb/runtime/token/rotate");
  EXPECT_EQ(rot.status, 500);
  EXPECT_EQ(json_of(rot)["error"]["code"], "token_rotate_failed");
  // Only the start is compared; the text after it is the reason the save failed.
  EXPECT_TRUE(json_of(rot)["error"]["message"].get<std::string>().starts_with("the new key could not be saved: "));
  auto hs = h.page_call("POST", "/__qb/runtime/hotspot", R"({"enabled":true})");
  EXPECT_EQ(hs.status, 500);
  EXPECT_EQ(json_of(hs)["error"]["code"], "hotspot_failed");
  EXPECT_EQ(json_of(hs)["error"]["type"], "api_error");
}

// The page that answers the check's model list through the real Runtime API.
std::future<RuntimeJob> page_answers_models(Harness& h) {
  return std::async(std::launch::async, [&h] {
    auto job = h.take_job();
    deliver_part(*h.state, job.id, AnswerPart::head(200, {{"content-type", "application/json"}}));
    // Four entries, of which two carry the family prefix. The bare number 3 still counts towards
    // the total, which gives the "4 models (2 corvantis modes)" expected below.
    deliver_part(*h.state, job.id,
                 AnswerPart::chunk(R"({"data":[{"id":"corvantis/auto"},{"id":"corvantis/"},{"id":"other/x"},3]})"));
    deliver_part(*h.state, job.id, AnswerPart::end());
    return job;
  });
}

TEST(RuntimeKeyCheck, ReportsEachState) {
  // The `layer` field is what tells this app's own refusal from a 401 of some other program on the
  // port. The Content-Length below is computed from this text, so the two cannot drift apart.
  const std::string refused_body =
      R"({"error":{"code":"runtime_token_mismatch","layer":"corvantis-runtime","message":"unauthorized"}})";
  const std::string refused = "HTTP/1.1 401 Unauthorized\r\nContent-Length: " + std::to_string(refused_body.size()) +
                              "\r\n\r\n" + refused_body;
  struct Case {
    const char* name;
    std::function<std::string(Harness&)> setup;  // yields the window's key
    const char* state;
    std::string code;
    bool matches;
    std::string detail_start;
  } cases[] = {
      {"not listening first, even without a key",
       [](Harness& h) {
         // The key returned here, "in-tab", would by itself be reported as not loaded, as the next
         // row shows. The expected code therefore proves that the listening state is checked
         // first.
         h.state->loopback.listening = false;
         h.state->loopback.error = "port 1 is in use";
         return std::string("in-tab");
       },
       "misconfigured", "runtime_not_listening", false, "The Runtime is not listening on 127.0.0.1:"},
      {"no key loaded", [](Harness&) { return std::string("  in-tab \n"); }, "misconfigured",
       "runtime_token_not_loaded", false, "This window has no Runtime API key loaded."},
      {"rt-local placeholder", [](Harness&) { return std::string("rt-local"); }, "misconfigured",
       "runtime_token_not_loaded", false, "This window has no Runtime API key loaded."},
      {"wrong key", [](Harness&) { return std::string("wrongkey"); }, "unauthorized", "runtime_token_mismatch", false,
       "The key this window shows is not the key the Runtime checks."},
      {"no engine page", [](Harness& h) { return " " + h.state->api_key + " "; }, "misconfigured", "http_503", true,
       "GET /v1/models on 127.0.0.1:"},
      {"nothing answers",
       [](Harness& h) {
         // The key is the right one, so it matches, but the port now has nobody behind it.
         h.state->port = testsupport::free_port();
         return h.state->api_key;
       },
       "unreachable", "runtime_unreachable", true, "Nothing answered on 127.0.0.1:"},
  };
  for (const auto& c : cases) {
    Harness h;
    const std::string key = c.setup(h);
    // The key goes through the JSON writer, so blanks and line breaks around it arrive as they
    // are. The rows show that the check trims them before comparing.
    auto r = h.page_call("POST", "/__qb/runtime/check", json{{"token", key}}.dump());
    // The check itself succeeds whatever it finds, so the status is 200 and the finding is in the
    // body.
    EXPECT_EQ(r.status, 200) << c.name;
    auto body = json_of(r);
    EXPECT_EQ(body.size(), 4u) << c.name << " " << r.body;
    EXPECT_EQ(body["state"], c.state) << c.name << " " << r.body;
    EXPECT_EQ(body["code"], c.code) << c.name << " " << r.body;
    EXPECT_EQ(body["token_matches_current"], c.matches) << c.name;
    EXPECT_TRUE(body["detail"].get<std::string>().starts_with(c.detail_start)) << c.name << " " << r.body;
  }

  Harness h;
  h.page_seen();
  auto page = page_answers_models(h);
  auto connected = check_runtime_key(*h.state, h.state->api_key);
  EXPECT_EQ(connected["detail"], "GET /v1/models on 127.0.0.1:" + std::to_string(h.state->port) +
                                     " answered 200 with 4 models (2 corvantis modes). Apps can use this URL and key.");
  auto job = page.get();
  EXPECT_EQ(job.path, "/v1/models");
  EXPECT_NE(std::find(job.headers.begin(), job.headers.end(),
                      base::http::Header{"user-agent", "quellbrook-connection-check"}),
            job.headers.end());
  // A body without a token is treated like a window that has no key loaded.
  EXPECT_EQ(json_of(h.page_call("POST", "/__qb/runtime/check", "{}"))["code"], "runtime_token_not_loaded");

  // Someone else on the port: a 401 without this app's layer, or this app refusing its own key.
  auto other = canned_server("HTTP/1.1 401 Unauthorized\r\nContent-Length: 2\r\n\r\nno");
  // Only the port is redirected. `token_matches_current` compares the given key with the state's
  // own, so it stays true whatever the server there answers.
  h.state->port = other.port();
  auto o = check_runtime_key(*h.state, h.state->api_key);
  EXPECT_EQ(o["code"], "runtime_other_listener");
  EXPECT_EQ(o["token_matches_current"], true);
  // This 401 names the app's own layer, so it is not taken for another listener. The given key
  // equals the current one, so the detail speaks of the Runtime refusing its own key and not of a
  // wrong key in the window.
  auto self = canned_server(refused);
  h.state->port = self.port();
  auto s = check_runtime_key(*h.state, h.state->api_key);
  EXPECT_EQ(s["code"], "runtime_token_mismatch");
  EXPECT_EQ(s["detail"],
            "The Runtime refused its own current key. Restart Quellbrook; if it repeats, send Copy diagnostics to "
            "support.");
  // The empty key would be reported as not loaded, but the listening state comes first again. This
  // test sets no `loopback.error`, and the message carries a general reason in its place.
  h.state->loopback.listening = false;
  EXPECT_EQ(check_runtime_key(*h.state, "")["detail"],
            "The Runtime is not listening on 127.0.0.1:" + std::to_string(self.port()) +
                " (the port could not be opened). Quit the program holding the port, or relaunch with "
                "QB_MAC_RUNTIME_PORT set to another port.");
}

// A key with control bytes in it cannot be the key; sent on, it would add lines to the check's
// request. It is answered as a wrong key, and nothing is sent.
TEST(RuntimeKeyCheck, KeyWithControlBytesIsAMismatchAndNeverSent) {
  // This server answers any request with 200. If a key were sent on, the result would not be a
  // mismatch and the request would show up in the server's list.
  auto accepting = canned_server("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"data\":[]}");
  Harness h;
  h.state->port = accepting.port();
  const std::string key = h.state->api_key;
  // Blanks at the ends are trimmed before the check, so the line breaks and the tab stand inside
  // the key. The zero byte is added as a `std::string` of length one, because in a plain literal
  // it would end the text.
  for (const std::string& window_key : std::vector<std::string>{key + "\r\nX-Injected: 1", key + "\nX-Injected: 1", key.substr(0, 10) + "\r" + key.substr(10),
        key + std::string(1, '\0') + "x", key + "\x01", key + "\x7f" + "x", "a\tb"}) {
    auto r = h.page_call("POST", "/__qb/runtime/check", json{{"token", window_key}}.dump());
    auto body = json_of(r);
    EXPECT_EQ(body["state"], "unauthorized") << ::testing::PrintToString(window_key) << " " << r.body;
    EXPECT_EQ(body["code"], "runtime_token_mismatch") << ::testing::PrintToString(window_key);
    EXPECT_EQ(body["token_matches_current"], false) << ::testing::PrintToString(window_key);
    EXPECT_EQ(body["detail"],
              "The key this window shows is not the key the Runtime checks. Reopen the Console to load the current "
              "key, then copy it again.");
  }
  // The message is built only when the check fails, so `front()` is not called on an empty list.
  EXPECT_TRUE(accepting.requests().empty()) << accepting.requests().front().target;
  // The same server does answer a plain key.
  EXPECT_EQ(check_runtime_key(*h.state, key)["code"], "ok");
  // Exactly one request, the one with the plain key. It also shows that the server does record
  // what it gets, so the empty list above means something.
  EXPECT_EQ(accepting.requests().size(), 1u);
}

}  // namespace
}  // namespace app::testing_bridge
