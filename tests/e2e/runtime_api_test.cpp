// The Runtime API's front door, checked from outside against the real binary.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "tests/support/app_process.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"

using nlohmann::json;
using testsupport::AppProcess;
using testsupport::build_request;
using testsupport::http_exchange;
using testsupport::RawResponse;

namespace {

// The app's own folder name under both Application Support and Logs. state_dir() and the log tests
// build their paths from it, so it must match the name the binary uses.
const std::string kBundleId = "com.corvantis.quellbrook-m1-m4";

// Nothing runs until start() is called, so a test can first put files into home_. call() and key()
// need a running app. A test that must control the launch itself fills in port_ and app_ directly,
// as the busy-port test does.
class RuntimeApi : public ::testing::Test {
 protected:
  // Launches the app on a free port with home_ as its HOME, then waits for the listening line in
  // its output. Without that wait the first request could arrive before the port is bound.
  void start(std::map<std::string, std::string> extra = {}) {
    port_ = testsupport::free_port();
    std::map<std::string, std::string> env = {{"HOME", home_.path().string()},
                                              {"QB_MAC_RUNTIME_PORT", std::to_string(port_)}};
    // Assignment by key lets a caller replace the two defaults above as well as add variables;
    // insert() would keep the defaults.
    for (auto& [k, v] : extra) env[k] = v;
    app_ = std::make_unique<AppProcess>(testsupport::app_binary(), env);
    ASSERT_TRUE(app_->wait_for_output("runtime: Runtime API listening on 127.0.0.1:" + std::to_string(port_)))
        << app_->output();
  }
  std::filesystem::path state_dir() const {
    return home_.path() / "Library" / "Application Support" / kBundleId;
  }
  // Reads the file at each call and keeps no copy, so after a rotation it returns the new key. A
  // test that still needs the old one must save it first.
  std::string key() const { return testsupport::read_text(state_dir() / "runtime-token"); }
  // Sends one request and returns the answer. If the exchange fails, the test is marked as failed
  // but goes on with an empty RawResponse, so the caller's own checks will fail too.
  RawResponse call(std::string_view method, std::string_view target,
                   std::vector<std::pair<std::string, std::string>> headers = {},
                   std::optional<std::string_view> body = std::nullopt, const std::string& ip = "127.0.0.1") {
    const std::string host = (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":" + std::to_string(port_);
    // The last argument is true just for HEAD, whose answers have no body even when they state a
    // Content-Length.
    auto r = http_exchange(ip, port_, build_request(method, target, host, headers, body), method == "HEAD");
    EXPECT_TRUE(r) << method << " " << target;
    return r.value_or(RawResponse{});
  }
  std::pair<std::string, std::string> bearer(const std::string& k) const { return {"Authorization", "Bearer " + k}; }

  // Members are destroyed in reverse order, so app_ goes before home_ and the directory outlasts
  // the AppProcess that uses it. Keep home_ declared first.
  testsupport::TempDir home_{"qbhome"};
  std::uint16_t port_ = 0;
  std::unique_ptr<AppProcess> app_;
};

// The default "*" is what a request without an Origin gets; a test that sends an Origin passes the
// value it expects echoed. Vary has to name Origin because the answer differs by that header, and
// a cache must not mix them up.
void expect_cors(const RawResponse& r, const std::string& origin = "*") {
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), origin);
  EXPECT_EQ(r.header("Vary"), "Origin");
  EXPECT_EQ(r.header("Access-Control-Expose-Headers"), "content-type, content-disposition, x-corvantis-request-id");
}

}  // namespace

TEST_F(RuntimeApi, HealthAnswersStartingWithoutAKeyOnBothLoopbacks) {
  start();
  // Compared as text, so key order, spacing and punctuation all count. The keys stand in
  // alphabetical order, without blanks between them.
  const std::string want =
      R"({"build":"m1-m4","engine":"corvantis","engine_ready":false,"message":"Quellbrook M1-M4 is running but its engine has not connected yet — the engine runs in the app's window; it is starting, or the page was reloaded","server":"app","status":"starting"})";
  for (const char* path : {"/health", "/healthz", "/healthz?x=1"}) {
    // The wrong key is sent on purpose: if this route looked at keys, the answer would be 401 and
    // not 503.
    auto r = call("GET", path, {{"Authorization", "Bearer wrong"}});
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.body, want) << path;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    expect_cors(r);
  }
  auto v6 = call("GET", "/healthz", {}, std::nullopt, "::1");
  EXPECT_EQ(v6.status, 503);
  // POST /health is no native route: it needs the key.
  EXPECT_EQ(call("POST", "/health", {}, "").status, 401);
}

TEST_F(RuntimeApi, PreflightAndCorsComeBeforeTheKey) {
  start();
  // Browsers send a preflight without the Authorization header, so a protected path must answer
  // 204 here; a 401 would stop the real request from being sent.
  auto pre = call("OPTIONS", "/v1/chat/completions");
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.header("Content-Type"), "text/plain");
  EXPECT_EQ(pre.header("Cache-Control"), "no-store");
  expect_cors(pre);
  EXPECT_EQ(pre.header("Access-Control-Allow-Methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  // This fixed list is the answer when the request names no headers. When it sends
  // Access-Control-Request-Headers, as the next call does, that list is returned instead.
  EXPECT_EQ(pre.header("Access-Control-Allow-Headers"),
            "authorization, content-type, corvantis-app, corvantis-mode, corvantis-scope, corvantis-tier-split, "
            "corvantis-trace, corvantis-deliberation");
  EXPECT_EQ(pre.header("Access-Control-Max-Age"), "600");

  auto echo = call("OPTIONS", "/anything", {{"Origin", "http://app.example"}, {"Access-Control-Request-Headers", "x-a, x-b"}});
  EXPECT_EQ(echo.header("Access-Control-Allow-Headers"), "x-a, x-b");
  expect_cors(echo, "http://app.example");

  // An Origin outside ASCII cannot be echoed: that one header is missing, the others stay.
  auto odd = call("GET", "/healthz", {{"Origin", "http://b\xC3\xBC.example"}});
  // header() gives nullopt for a header that is absent, which differs from one that is present but
  // empty. expect_cors() cannot be used here because it expects an origin value.
  EXPECT_EQ(odd.header("Access-Control-Allow-Origin"), std::nullopt);
  EXPECT_EQ(odd.header("Vary"), "Origin");
}

TEST_F(RuntimeApi, TheThreeKindsOfUnauthorized) {
  start();
  const std::string k = key();
  // A missing or blank header is "missing"; anything but Bearer plus a single word is a scheme
  // error; a well-formed but different key is a mismatch, tried with its last character changed
  // and with one character added. The last two rows show that a key in the query does not count
  // when the path ends in "/events/" or is not an events path.
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string target;
    const char* code;
  } cases[] = {
      {{}, "/v1/models", "runtime_token_missing"},
      {{{"Authorization", "   "}}, "/v1/models", "runtime_token_missing"},
      {{{"Authorization", "Basic " + k}}, "/v1/models", "runtime_auth_scheme"},
      {{{"Authorization", "Bearer"}}, "/v1/models", "runtime_auth_scheme"},
      {{{"Authorization", "Bearer " + k + " extra"}}, "/v1/models", "runtime_auth_scheme"},
      {{{"Authorization", "Bearer " + k.substr(0, k.size() - 1) + "x"}}, "/v1/models", "runtime_token_mismatch"},
      {{{"Authorization", "Bearer " + k + "0"}}, "/v1/models", "runtime_token_mismatch"},
      {{}, "/v1/x/events/?token=" + k, "runtime_token_missing"},
      {{}, "/v1/models?token=" + k, "runtime_token_missing"},
  };
  // Looked up by code with at(), which throws for an unknown code, so a new code in the table
  // above needs its hint here.
  const std::map<std::string, std::string> hints = {
      {"runtime_token_missing", "Send Authorization: Bearer <Runtime API key>. The key is in Quellbrook ▸ Console ▸ API key."},
      {"runtime_auth_scheme", "Use the form Authorization: Bearer <Runtime API key>."},
      {"runtime_token_mismatch",
       "This key is not the current Runtime API key. It was rotated, or it belongs to another install. Copy the key "
       "again from Quellbrook ▸ Console."}};
  for (const auto& c : cases) {
    auto r = call("GET", c.target, c.headers);
    EXPECT_EQ(r.status, 401) << c.code;
    EXPECT_EQ(r.header("corvantis-auth-layer"), "runtime");
    expect_cors(r);
    // nlohmann::json sorts object keys and dump() writes no blanks, so the order used here does
    // not matter, but the server's text must match to the byte.
    const json want = {{"error",
                        {{"code", c.code},
                         {"hint", hints.at(c.code)},
                         {"layer", "corvantis-runtime"},
                         {"message", "unauthorized"},
                         {"type", "authentication_error"}}}};
    EXPECT_EQ(r.body, want.dump()) << c.code;
  }
  // The key in the query of an /events path passes, even next to a wrong header key.
  auto events = call("GET", "/v1/x/events?token=" + k, {{"Authorization", "Bearer wrong"}});
  // 503 shows that the key was accepted: the request got past the check and stopped only at the
  // engine, which is not connected.
  EXPECT_EQ(events.status, 503);
  EXPECT_NE(events.body.find("engine_not_running"), std::string::npos);
  // Any case of the scheme, blanks around.
  EXPECT_EQ(call("GET", "/v1/models", {{"Authorization", "bEaReR     " + k + "   "}}).status, 503);
}

TEST_F(RuntimeApi, LoopbackCallersAreNeverRateLimited) {
  start();
  // Each wrong key must get a plain 401, and the right key must still work straight after them. A
  // limiter that counted loopback failures would change one of these answers.
  for (int i = 0; i < 14; ++i) EXPECT_EQ(call("GET", "/v1/models", {bearer("wrong")}).status, 401) << i;
  EXPECT_EQ(call("GET", "/v1/models", {bearer(key())}).status, 503);
}

TEST_F(RuntimeApi, EverythingElseWaitsForTheEngine) {
  start();
  // The raw string needs the delimiter J because the message ends in a parenthesis followed by a
  // quote, which would close a plain R"( string early.
  const std::string want =
      R"J({"error":{"code":"engine_not_running","message":"Quellbrook's engine runs in its window, and no window is connected — open Quellbrook (a closed window keeps serving; a quit app does not)","type":"api_error"}})J";
  // Several of these paths are native under another method, such as PUT on connect or GET on
  // token/rotate. With the wrong method they are treated like any other path and get the engine's
  // 503, not a 404 or 405.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/v1/models"}, {"POST", "/v1/chat/completions"}, {"PUT", "/v1/corvantis/connect"},
           {"POST", "/health"}, {"GET", "/v1/corvantis/token/rotate"}, {"DELETE", "/"}}) {
    auto r = call(method, path, {bearer(key())}, method == "GET" ? std::nullopt : std::optional<std::string_view>("{}"));
    EXPECT_EQ(r.status, 503) << method << " " << path;
    EXPECT_EQ(r.body, want) << method << " " << path;
    expect_cors(r);
  }
}

TEST_F(RuntimeApi, ConnectPageIsMissingWithoutAWebBundle) {
  start();
  // No web root is given to start(), so there is no page to serve. The answer is 404 rather than
  // 401 because this route is matched before the key check.
  auto r = call("GET", "/connect");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body,
            R"({"error":{"code":"connect_page_missing","message":"this build carries no connect page","type":"invalid_request_error"}})");
  EXPECT_EQ(call("GET", "/connect/").status, 404);
}

TEST_F(RuntimeApi, KeyRotationFromLoopbackReplacesKeyAndFile) {
  start();
  // Saved before the rotation, since key() reads the file and would return the new key afterwards.
  const std::string old_key = key();
  auto r = call("POST", "/v1/corvantis/token/rotate", {bearer(old_key)}, "");
  ASSERT_EQ(r.status, 200) << r.body;
  const json j = json::parse(r.body);
  EXPECT_EQ(j["object"], "token_rotation");
  const std::string new_key = j["token"];
  EXPECT_EQ(new_key.size(), 48u);
  EXPECT_NE(new_key, old_key);
  // The file must already hold the new key when the answer arrives, with nothing around it, not
  // even a line break.
  EXPECT_EQ(key(), new_key);
  EXPECT_EQ(j["rotated_at"].get<std::string>().size(), 20u);
  auto old = call("GET", "/v1/models", {bearer(old_key)});
  // The old key stops working at once; there is no period in which both are accepted.
  EXPECT_NE(old.body.find("runtime_token_mismatch"), std::string::npos);
  auto info = json::parse(call("GET", "/v1/corvantis/connect", {bearer(new_key)}).body);
  EXPECT_EQ(info["api_key"], new_key);
  // The key sits after the "#", in the fragment, which browsers do not send to the server when
  // they open the link.
  EXPECT_EQ(info["endpoints"][0]["connect_url"], "http://127.0.0.1:" + std::to_string(port_) + "/connect#k=" + new_key);
  EXPECT_TRUE(app_->wait_for_output("runtime: API key rotated"));
}

TEST_F(RuntimeApi, HotspotSwitchStatusAndConnectionInfo) {
  start();
  const std::string k = key();
  // "yes" is a string, and the switch takes only a JSON boolean; nothing is converted.
  auto bad = call("POST", "/v1/corvantis/hotspot", {bearer(k)}, R"({"enabled":"yes"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body,
            R"({"error":{"code":"invalid_request","message":"body must be {\"enabled\": true|false}","type":"invalid_request_error"}})");
  EXPECT_EQ(call("POST", "/v1/corvantis/hotspot", {bearer(k)}, "not json").status, 400);

  auto off = call("POST", "/v1/corvantis/hotspot", {bearer(k)}, R"({"enabled":false})");
  ASSERT_EQ(off.status, 200) << off.body;
  const json status = json::parse(off.body);
  EXPECT_EQ(status["object"], "hotspot");
  EXPECT_EQ(status["enabled"], false);
  EXPECT_EQ(status["loopback_listening"], true);
  EXPECT_EQ(status["loopback_error"], nullptr);
  EXPECT_EQ(status["engine_connected"], false);
  EXPECT_EQ(status["port"], port_);
  // json::array() is an empty list. A default json value would be null and would not compare
  // equal.
  EXPECT_EQ(status["listeners"], json::array());
  // The file is compared whole: two-blank indent, sorted keys and a final line break. updated_at
  // comes from the answer through dump(), so file and answer must carry the same value in the same
  // JSON form.
  const std::string file = testsupport::read_text(state_dir() / "hotspot.json");
  EXPECT_EQ(file, "{\n  \"enabled\": false,\n  \"object\": \"hotspot\",\n  \"updated_at\": " +
                      status["updated_at"].dump() + "\n}\n");
  EXPECT_TRUE(app_->wait_for_output("hotspot: switched off"));

  auto get = json::parse(call("GET", "/v1/corvantis/hotspot", {bearer(k)}).body);
  // Reading the status must not move the time of the last switch.
  EXPECT_EQ(get["updated_at"], status["updated_at"]);
  auto info = json::parse(call("GET", "/v1/corvantis/connect", {bearer(k)}).body);
  EXPECT_EQ(info["object"], "corvantis.connect");
  EXPECT_EQ(info["version"], 1);
  // The models are listed although the engine is not connected, so this answer does not wait for
  // it.
  EXPECT_EQ(info["models"].size(), 6u);
  EXPECT_EQ(info["qr"]["note"],
            "Hotspot mode is off, so this link only opens on this computer. Turn it on to serve other devices.");
}

TEST_F(RuntimeApi, LogFileAndStandardErrorCarryTheSameLines) {
  start();
  const auto log = home_.path() / "Library" / "Logs" / kBundleId / "quellbrook.log";
  const std::string text = testsupport::read_text(log);
  // The bracket closes the prefix of a log line. File lines carry that prefix alone, while on
  // standard error "quellbrook: " stands before it, as the next two checks show.
  EXPECT_NE(text.find("] runtime: new API key minted\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("quellbrook: "), std::string::npos);
  EXPECT_NE(app_->output().find("quellbrook: ["), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(state_dir().c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. 0700 leaves access to the owner alone, which
  // matters because the key file lies in this directory.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(RuntimeApi, LargeLogIsMovedAsideAtStart) {
  const auto dir = home_.path() / "Library" / "Logs" / kBundleId;
  // One byte more than 4 MiB (4 * 1024 * 1024 = 4194304), the smallest size that is moved aside.
  // It must be written before start(), as the size is checked at launch.
  testsupport::write_text(dir / "quellbrook.log", std::string(4194305, 'x'));
  // An earlier moved log must be replaced, not kept or appended to: the size check below expects
  // exactly 4194305 bytes, without these five.
  testsupport::write_text(dir / "quellbrook.log.1", "older");
  start();
  EXPECT_EQ(std::filesystem::file_size(dir / "quellbrook.log.1"), 4194305u);
  // The new log holds just the lines of this launch, so it stays far below the old size.
  EXPECT_LT(std::filesystem::file_size(dir / "quellbrook.log"), 4096u);
}

TEST_F(RuntimeApi, ALogOfExactlyFourMebibytesIsKept) {
  const auto dir = home_.path() / "Library" / "Logs" / kBundleId;
  // Exactly at the limit, so the log stays in place and this launch's lines are appended; that is
  // why the size must end up above 4194304.
  testsupport::write_text(dir / "quellbrook.log", std::string(4194304, 'x'));
  start();
  EXPECT_FALSE(std::filesystem::exists(dir / "quellbrook.log.1"));
  EXPECT_GT(std::filesystem::file_size(dir / "quellbrook.log"), 4194304u);
}

TEST_F(RuntimeApi, WithoutHomeTheKeyChangesEveryLaunchAndLogsGoToStderr) {
  start({{"HOME", ""}});
  EXPECT_TRUE(app_->wait_for_output(
      "WARNING: runtime: API key could not be saved — it changes at every launch"));
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "Library"));
}

TEST_F(RuntimeApi, UnusablePortSettingFallsBackTo8088) {
  // Only checked through the log: 8088 may be taken on this machine, which logs a warning instead.
  for (const char* value : {"0", "65536", "letters", " 9000"}) {
    // start() is no use here because it sets a valid port and waits for it. "0" and "65536" lie
    // just outside the valid range 1 to 65535, and " 9000" shows that a leading blank is refused
    // too. Each process is destroyed before the next one starts.
    AppProcess app(testsupport::app_binary(), {{"HOME", home_.path().string()}, {"QB_MAC_RUNTIME_PORT", value}});
    // The address alone is awaited because it appears in the listening line as well as in the
    // busy-port warning.
    EXPECT_TRUE(app.wait_for_output("127.0.0.1:8088")) << value << app.output();
  }
}

TEST_F(RuntimeApi, BusyPortIsReportedAndTakenOnceFree) {
  // The port is chosen here because the blocker must hold it before the app starts. start() would
  // choose another and wait for a listening line that cannot come yet.
  port_ = testsupport::free_port();
  auto blocker = std::make_unique<testsupport::PortBlocker>("127.0.0.1", port_);
  ASSERT_TRUE(blocker->ok());
  app_ = std::make_unique<AppProcess>(testsupport::app_binary(),
                                      std::map<std::string, std::string>{{"HOME", home_.path().string()},
                                                                         {"QB_MAC_RUNTIME_PORT", std::to_string(port_)}});
  const std::string warn = "WARNING: runtime: 127.0.0.1:" + std::to_string(port_) + " — port " +
                           std::to_string(port_) + " is in use by another program (another Corvantis Runtime?) — ";
  ASSERT_TRUE(app_->wait_for_output(warn)) << app_->output();
  EXPECT_TRUE(app_->wait_for_output("; retrying every 10 s"));
  // [::1] is bound regardless and reports the state of 127.0.0.1.
  auto status = http_exchange("::1", port_,
                              build_request("GET", "/v1/corvantis/hotspot", "[::1]",
                                            {{"Authorization", "Bearer " + key()}}));
  // http_exchange() is used directly so that no answer on ::1 is tolerated; call() would record a
  // failure.
  if (status) {
    const json j = json::parse(status->body);
    EXPECT_EQ(j["loopback_listening"], false);
    EXPECT_NE(j["loopback_error"].get<std::string>().find("is in use by another program"), std::string::npos);
  }
  // Destroying the blocker gives up the port. The app notices at its next retry, up to 10 s later,
  // so the wait below allows 30 s.
  blocker.reset();
  EXPECT_TRUE(app_->wait_for_output("runtime: 127.0.0.1:" + std::to_string(port_) + " is free again — listening",
                                    std::chrono::seconds(30)));
  // The warning was logged once, not at every retry.
  const std::string out = app_->output();
  // The first and last match are at the same place only if the text occurs once. Two misses would
  // be equal as well, but the assertion above has already found it.
  EXPECT_EQ(out.find(warn), out.rfind(warn));
}

TEST_F(RuntimeApi, ConnectPageFromTheWebBundleWithoutAKey) {
  testsupport::TempDir web("qbweb");
  testsupport::write_text(web.path() / "index.html", "<!--QB_MAC_META-->");
  testsupport::write_text(web.path() / "runtime" / "connect.html", "<h1>connect</h1>");
  start({{"QB_MAC_WEB_ROOT", web.path().string()}});
  // The window setup hands the web bundle to the runtime after the listeners are up.
  ASSERT_TRUE(app_->wait_for_output("serving ")) << app_->output();
  // The route ignores a trailing slash, a query and even a fragment in the request target.
  for (const char* path : {"/connect", "/connect/", "/connect?x#k=abc"}) {
    auto r = call("GET", path, {{"Origin", "http://phone.local"}});
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, "<h1>connect</h1>");
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    expect_cors(r, "http://phone.local");
  }
  // Only GET is the connect page; other methods need the key.
  EXPECT_EQ(call("POST", "/connect", {}, "").status, 401);
}
