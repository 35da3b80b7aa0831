// The page server and its page API, checked from outside against the real binary: a temporary
// HOME and web root, then HTTP on the page port and the app's log lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "base/proc/process.h"
#include "tests/support/app_process.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"

using nlohmann::json;
using testsupport::AppProcess;
using testsupport::build_request;
using testsupport::http_exchange;
using testsupport::RawResponse;
using Headers = std::vector<std::pair<std::string, std::string>>;

namespace {

// The first of the four ports the app tries, 47321 to 47324. It is fixed, so two of these tests
// cannot run side by side in one network namespace.
constexpr std::uint16_t kPagePort = 47321;

// SetUp just lays out the files; each test calls start() itself, so that it can change the
// environment or the web root first. Tests that expect the start to fail pass wait_serving = false
// and wait for the exit status instead.
class PageServer : public ::testing::Test {
 protected:
  void SetUp() override {
    web_ = home_.path() / "web";
    // The placeholder stands here twice so that the index test can show that the first is replaced
    // and the second left as it is.
    testsupport::write_text(web_ / "index.html",
                            "<head>\n  <!--QB_MAC_META-->\n</head><body><!--QB_MAC_META--></body>");
    testsupport::write_text(web_ / "app.js", "console.log(1);");
    // The upper-case extension checks that the content type is found without regard to case.
    testsupport::write_text(web_ / "upper.JS", "upper");
    // Differs from index.html in case alone, which needs a case-sensitive file system; it must be
    // served as an ordinary file, with no meta tags.
    testsupport::write_text(web_ / "Index.html", "<p>other index</p>");
    testsupport::write_text(web_ / "sub" / "index.html", "<p>sub <!--QB_MAC_META--></p>");
    testsupport::write_text(web_ / "a" / "b" / "c.js", "c");
    testsupport::write_text(web_ / "A.js", "capital a");
    // Together with "._app.js" this marks the rule for dotted names: a leading dot is served, a
    // leading "._" is not.
    testsupport::write_text(web_ / ".well-known" / "x", "well known");
    testsupport::write_text(web_ / "._app.js", "resource fork");
    testsupport::write_text(web_ / "README", "readme");
    // The length is passed because a plain C string would end at the first zero byte and leave the
    // file empty.
    testsupport::write_text(web_ / "data.bin", std::string("\0\1\2\3", 4));
    testsupport::write_text(web_ / "style.css", "body{}");
    testsupport::write_text(web_ / "assets" / "logo.svg", "<svg/>");
    // 300000 bytes, more than one loopback packet carries, so the body has to arrive in several
    // pieces.
    testsupport::write_text(web_ / "model.wasm", std::string(300000, 'w'));
    // Lies next to the web root, one ".." away. A path that climbed out would find a real file
    // here and answer 200, so a 404 shows that the climb itself was stopped.
    testsupport::write_text(home_.path() / "secret", "outside the web root");
  }

  // Starts the app on the web root; waits for the "serving" line unless told otherwise.
  void start(std::map<std::string, std::string> extra = {}, bool wait_serving = true) {
    runtime_port_ = testsupport::free_port();
    // With both display variables empty the app runs without a window, and the tests need no X
    // server.
    std::map<std::string, std::string> env = {{"HOME", home_.path().string()},
                                              {"QB_MAC_RUNTIME_PORT", std::to_string(runtime_port_)},
                                              {"QB_MAC_WEB_ROOT", web_.string()},
                                              {"DISPLAY", ""},
                                              {"WAYLAND_DISPLAY", ""}};
    // Applied last, so a test's own value replaces a default, as the bundle tests do with
    // QB_MAC_WEB_ROOT.
    for (auto& [k, v] : extra) env[k] = v;
    // The new process is started before the old AppProcess is destroyed by the assignment. A test
    // that starts twice must therefore have ended the first one, or it would still hold the page
    // port.
    app_ = std::make_unique<AppProcess>(testsupport::app_binary(), env);
    if (wait_serving) {
      // An ASSERT in a helper leaves just the helper: the test records the failure but carries on
      // after start().
      ASSERT_TRUE(app_->wait_for_output("serving ")) << app_->output();
    }
  }

  // The head flag tells the reader that no body will follow, whatever Content-Length says. When
  // the exchange fails, the test is marked failed and an empty response is returned, so callers
  // need not check for one.
  RawResponse raw(const std::string& request, bool head = false, std::uint16_t port = kPagePort) {
    auto r = http_exchange("127.0.0.1", port, request, head);
    EXPECT_TRUE(r) << request;
    return r.value_or(RawResponse{});
  }
  RawResponse call(const std::string& method, const std::string& target, Headers headers = {},
                   std::optional<std::string> body = std::nullopt, std::uint16_t port = kPagePort) {
    // The Host header follows the port that is called, so these requests pass the Host check; the
    // tests for a wrong or absent Host write the request by hand and use raw().
    const std::string host = "127.0.0.1:" + std::to_string(port);
    // An absent body and an empty one stay different cases here. The view points into the local
    // body, which outlives the call.
    return raw(build_request(method, target, host, headers,
                             body ? std::optional<std::string_view>(*body) : std::nullopt),
               method == "HEAD", port);
  }
  // The page token, as the page finds it in index.html.
  std::string token() {
    // The page is fetched anew on each call, so the token belongs to the process running now, also
    // after a restart. It costs one extra request for each with_token().
    const std::string html = call("GET", "/").body;
    std::smatch m;
    if (!std::regex_search(html, m, std::regex("<meta name=\"qb-mac-token\" content=\"([0-9a-f]{32})\">"))) {
      // The function returns a value, and the fatal gtest checks compile just in functions that
      // return void; hence a recorded failure and an empty token.
      ADD_FAILURE() << html;
      return {};
    }
    // Copied into the returned string before html, which the match points into, goes away.
    return m[1];
  }
  RawResponse with_token(const std::string& method, const std::string& target,
                         std::optional<std::string> body = std::nullopt) {
    return call(method, target, {{"X-QB-Mac-Token", token()}}, std::move(body));
  }

  testsupport::TempDir home_{"qb-page-home"};
  std::filesystem::path web_;
  std::uint16_t runtime_port_ = 0;
  // Declared last and so destroyed first: the process object goes before the temporary HOME and
  // web root it uses.
  std::unique_ptr<AppProcess> app_;
};

// One form for all refused or missing paths, so the answer does not tell which of the two it was.
// Unlike a served file it carries no Cache-Control.
void expect_not_found(const RawResponse& r, const std::string& what) {
  EXPECT_EQ(r.status, 404) << what;
  EXPECT_EQ(r.body, "not found") << what;
  EXPECT_EQ(r.header("Content-Type"), "text/plain") << what;
  EXPECT_EQ(r.header_count("Cache-Control"), 0) << what;
}

}  // namespace

TEST_F(PageServer, IndexCarriesTheMetaBlockAndKeysTagAtTheFirstPlaceholder) {
  start();
  const RawResponse r = call("GET", "/");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.header("Cache-Control"), "no-cache");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  // regex_match has to cover the whole body, so an extra tag, a changed order or other indentation
  // fails. The two spaces before the placeholder come back in front of each tag, and the second
  // placeholder is still there at the end.
  const std::regex block(
      "<head>\n  <meta name=\"qb-mac-token\" content=\"[0-9a-f]{32}\">\n"
      "  <meta name=\"qb-mac-system\" content=\"\\{&quot;chip&quot;:[^\"]*&quot;webkit&quot;:&quot;[0-9.]*&quot;\\}\">\n"
      "  <meta name=\"qb-mac-version\" content=\"0\\.92\\.7\">\n"
      "  <meta name=\"qb-mac-runtime\" content=\"" +
      std::to_string(runtime_port_) +
      "\">\n"
      "  <meta name=\"qb-mac-keys\" content=\"\\[\\]\">\n"
      "</head><body><!--QB_MAC_META--></body>");
  EXPECT_TRUE(std::regex_match(r.body, block)) << r.body;
  // The self-test tag is absent because this start did not ask for that mode.
  EXPECT_EQ(r.body.find("qb-mac-selftest"), std::string::npos);
  // The system tag holds the same facts the system route answers.
  std::smatch m;
  // Quotes inside the attribute are written as &quot;, so the first plain quote is where its value
  // ends.
  ASSERT_TRUE(std::regex_search(r.body, m, std::regex("qb-mac-system\" content=\"([^\"]*)\"")));
  std::string facts = m[1];
  // Undoes the escaping, turning {&quot;chip&quot;: back into {"chip":. Comparing parsed values
  // rather than text makes the order of the keys irrelevant.
  facts = std::regex_replace(facts, std::regex("&quot;"), "\"");
  EXPECT_EQ(json::parse(facts), json::parse(call("GET", "/__qb/system").body));

  EXPECT_EQ(call("GET", "/index.html").body, r.body);
  // The "." segment and the query are dropped before the file is chosen, so this still counts as
  // the top-level index.
  EXPECT_EQ(call("GET", "/./index.html?v=1").body, r.body);
  // Only the top-level index.html is touched.
  EXPECT_EQ(call("GET", "/Index.html").body, "<p>other index</p>");
  EXPECT_EQ(call("GET", "/sub/index.html").body, "<p>sub <!--QB_MAC_META--></p>");
}

TEST_F(PageServer, TwoLaunchesGetTwoTokens) {
  start();
  const std::string first = token();
  // The first process has to be gone before the second start, or that one would find port 47321
  // taken and move to the next, while token() asks the first.
  app_->kill();
  app_.reset();
  start();
  const std::string second = token();
  EXPECT_NE(first, second);
  EXPECT_EQ(second.size(), 32u);
}

TEST_F(PageServer, FilesAreStreamedWithTheirContentTypes) {
  start();
  struct Case {
    const char* target;
    const char* type;
    // A std::string and not a C string, because the body of data.bin holds a zero byte.
    std::string body;
  } cases[] = {
      {"/app.js", "text/javascript; charset=utf-8", "console.log(1);"},
      {"/app.js?v=3", "text/javascript; charset=utf-8", "console.log(1);"},
      {"/upper.JS", "text/javascript; charset=utf-8", "upper"},
      {"/style.css", "text/css; charset=utf-8", "body{}"},
      {"/assets/logo.svg", "image/svg+xml", "<svg/>"},
      {"/README", "application/octet-stream", "readme"},
      {"/data.bin", "application/octet-stream", std::string("\0\1\2\3", 4)},
      {"/a//b/./c.js", "text/javascript; charset=utf-8", "c"},
      {"/%41.js", "text/javascript; charset=utf-8", "capital a"},
      {"/a%2Fb/c.js", "text/javascript; charset=utf-8", "c"},
      {"/.well-known/x", "application/octet-stream", "well known"},
      {"/model.wasm", "application/wasm", std::string(300000, 'w')},
  };
  // Beyond the types, the cases fix how a target becomes a path: a query is ignored, "//" and
  // "/./" collapse, %41 is read as "A", and %2F separates folders like a plain slash.
  for (const auto& c : cases) {
    const RawResponse r = call("GET", c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.header("Content-Type"), c.type) << c.target;
    EXPECT_EQ(r.header("Cache-Control"), "no-cache") << c.target;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
}

TEST_F(PageServer, HostMustNameTheLoopbackAndThePagePort) {
  start();
  struct Case {
    // Written out in full because call() would add a correct Host.
    std::string request;
    int status;
  } cases[] = {
      {"GET /app.js HTTP/1.1\r\nHost: localhost:47321\r\nConnection: close\r\n\r\n", 200},
      {"GET /app.js HTTP/1.1\r\nhost: 127.0.0.1:47321\r\nConnection: close\r\n\r\n", 200},
      {"GET /app.js HTTP/1.1\r\nHost: LOCALHOST:47321\r\nConnection: close\r\n\r\n", 421},
      {"GET /app.js HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 421},
      {"GET /app.js HTTP/1.1\r\nHost: attacker.example:47321\r\nConnection: close\r\n\r\n", 421},
      {"GET /app.js HTTP/1.1\r\nConnection: close\r\n\r\n", 421},
      {"GET /__qb/ping HTTP/1.1\r\nHost: 127.0.0.1:47322\r\nConnection: close\r\n\r\n", 421},
      {"POST /__qb/diag HTTP/1.1\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}", 421},
  };
  for (const auto& c : cases) {
    const RawResponse r = raw(c.request);
    EXPECT_EQ(r.status, c.status) << c.request;
    if (c.status == 421) {
      EXPECT_EQ(r.body, "misdirected request") << c.request;
      EXPECT_EQ(r.header("Content-Type"), "text/plain") << c.request;
    }
  }
}

TEST_F(PageServer, OnlyGetAndHeadReachFiles) {
  start();
  // The file exists, so 405 comes from the method and not from the path.
  for (const std::string method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
    const RawResponse r = call(method, "/app.js", {}, std::string("x"));
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.body, "method not allowed") << method;
    EXPECT_EQ(r.header("Allow"), "GET, HEAD") << method;
    EXPECT_EQ(r.header("Content-Type"), "text/plain") << method;
  }
  // The page API takes its own methods: this is the token check, not the method rule.
  EXPECT_EQ(call("POST", "/__qb/diag", {}, std::string("{}")).status, 403);
}

TEST_F(PageServer, PathsOutsideTheBundleOrUnnamedAreNotFound) {
  start();
  // The groups are: climbing out with dots or slashes that are escaped, a "._" name, broken
  // escapes such as "/%zz" and "/%4", folders, the bare API prefix, a byte that is not UTF-8, and
  // escaped zero bytes. A zero byte must not cut the name short, or "/app.js%00" would serve
  // app.js.
  for (const std::string target :
       {"/%2e%2e/secret", "/..%2fsecret", "/a/../b", "/a/%2E%2E/%2E%2E/secret", "/._app.js", "/%zz", "/%4",
        "/assets/", "/assets", "/__qb", "/missing.js", "/%ff.js", "/app.js%00", "/app%00.js", "/%00"}) {
    expect_not_found(call("GET", target), target);
  }
}

TEST_F(PageServer, HeadGetsTheHeadersWithoutTheBody) {
  start();
  RawResponse r = call("HEAD", "/model.wasm");
  EXPECT_EQ(r.status, 200);
  // The length is that of the body a GET would send, though none follows.
  EXPECT_EQ(r.header("Content-Length"), "300000");
  EXPECT_EQ(r.header("Content-Type"), "application/wasm");
  EXPECT_TRUE(r.body.empty());
  r = call("HEAD", "/");
  EXPECT_EQ(r.status, 200);
  // The index is measured after its tags are filled in; the size of the file on disk would be too
  // small.
  EXPECT_EQ(r.header("Content-Length"), std::to_string(call("GET", "/").body.size()));
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(call("HEAD", "/missing").status, 404);
}

TEST_F(PageServer, OpenPageRoutesAnswerWithoutAToken) {
  // The simulated size makes the memory figures below the same on every machine.
  start({{"QB_MAC_SIMULATE_MEM_GB", "64"}});
  RawResponse r = call("GET", "/__qb/blank");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "<!doctype html><meta charset=utf-8><title>Quellbrook</title><body "
            "style=\"background:#0a0c10\"></body>");
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");

  r = call("GET", "/__qb/ping");
  EXPECT_EQ(r.body, R"({"app":"com.corvantis.quellbrook-m1-m4","version":"0.92.7"})");
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");

  r = call("GET", "/__qb/system");
  const json system = json::parse(r.body);
  // rfind with position 0 tests for a prefix. The text is compared here, not the parsed value, so
  // the order of the first keys counts too.
  EXPECT_EQ(r.body.rfind("{\"arch\":\"aarch64\",\"chip\":", 0), 0u) << r.body;
  EXPECT_EQ(system["mem_gb"], 64);
  // 64 GB counted in units of 2^30 bytes: 64 * 1073741824 = 68719476736.
  EXPECT_EQ(system["mem_bytes"], 68719476736ull);
  // Counting the facts makes a field that is added or dropped fail here.
  EXPECT_EQ(system.size(), 10u);

  r = call("GET", "/__qb/memory");
  const json memory = json::parse(r.body);
  EXPECT_EQ(memory.size(), 3u);
  EXPECT_TRUE(memory["pressure"].is_string());
  // The share of free memory may be unknown, and is then null rather than a made-up number.
  EXPECT_TRUE(memory["free_pct"].is_number_unsigned() || memory["free_pct"].is_null());
}

TEST_F(PageServer, TokenRoutesNeedTheTokenFromThePage) {
  start();
  struct Case {
    std::string method, target, body;
  } cases[] = {{"GET", "/__qb/keys", ""},
               {"POST", "/__qb/keys", R"({"provider":"openai","value":"sk"})"},
               {"POST", "/__qb/diag", "{}"},
               {"POST", "/__qb/activity", R"({"busy":false})"}};
  for (const auto& c : cases) {
    // Tried with no token and with one that has the right length and digits but the wrong value,
    // so checking the form alone would not pass. The bodies are acceptable ones, which leaves the
    // token as the reason for the 403.
    for (const Headers& h : {Headers{}, Headers{{"X-QB-Mac-Token", "0123456789abcdef0123456789abcdef"}}}) {
      const RawResponse r = call(c.method, c.target, h, c.body.empty() ? std::nullopt : std::optional(c.body));
      EXPECT_EQ(r.status, 403) << c.method << " " << c.target;
      EXPECT_EQ(r.body, R"({"error":"token"})") << c.target;
    }
  }
  // The header is in lower case this time, as header names do not depend on case.
  const RawResponse keys = call("GET", "/__qb/keys", {{"x-qb-mac-token", token()}});
  EXPECT_EQ(keys.status, 200);
  // Still empty, which also shows that the refused POST above stored nothing.
  EXPECT_EQ(keys.body, R"({"providers":[],"store_error":null})");
}

TEST_F(PageServer, DiagAndActivityReportsAreLoggedAndAnswered) {
  start();
  RawResponse r = with_token("POST", "/__qb/diag", R"({"stage":"boot","selftest":{"ok":true}})");
  EXPECT_EQ(r.body, R"({"ok":true})");
  // The report is parsed and written out again with its keys sorted, so "selftest" comes before
  // "stage" although it was sent after it.
  EXPECT_TRUE(app_->wait_for_output(R"(page: {"selftest":{"ok":true},"stage":"boot"})")) << app_->output();
  // A report that cannot be parsed is logged as null and still answered with 200, unlike the
  // activity and keys routes, which answer 400.
  r = with_token("POST", "/__qb/diag", "not json");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(app_->wait_for_output("page: null"));

  r = with_token("POST", "/__qb/activity", R"({"busy":true,"running":2})");
  EXPECT_EQ(r.status, 200);
  const json busy = json::parse(r.body);
  EXPECT_EQ(busy["ok"], true);
  // Whether the machine lets the app hold off sleep differs from place to place, so either answer
  // is accepted; the log just has to agree with it.
  const std::string held = busy["awake"] ? "true" : "false";
  // The report named no queued jobs, and the log counts them as 0.
  EXPECT_TRUE(app_->wait_for_output("jobs active (2 running, 0 queued) \u2014 idle sleep held: " + held));
  r = with_token("POST", "/__qb/activity", R"({"busy":false})");
  EXPECT_EQ(r.body, R"({"awake":false,"ok":true})");
  EXPECT_TRUE(app_->wait_for_output("activity: idle"));

  // Bodies over their limit are cut and so fail to parse.
  r = with_token("POST", "/__qb/activity", R"({"busy":true,"pad":")" + std::string(5000, 'x') + "\"}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"body"})");
  r = with_token("POST", "/__qb/keys", R"({"provider":"openai","value":")" + std::string(20000, 'k') + "\"}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"body"})");
  // With a good token, a method that a page route does not take gives 404, where a file would give
  // 405.
  EXPECT_EQ(with_token("GET", "/__qb/activity").status, 404);
  EXPECT_EQ(with_token("HEAD", "/__qb/ping").status, 404);
}

TEST_F(PageServer, CloudRoutesReachTheRelayOnlyWithTheToken) {
  start();
  // The cloud and runtime routes nest code and message under "error", while the other token routes
  // answer a flat {"error":"token"}. Callers on the page have to tell the two forms apart.
  const std::string nested = R"({"error":{"code":"token","message":"this route answers the app's own page only"}})";
  RawResponse r = call("POST", "/__qb/cloud/openai/v1/models", {}, std::string("{}"));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, nested);
  r = call("GET", "/__qb/runtime", {{"X-QB-Mac-Token", "wrong"}});
  EXPECT_EQ(r.body, nested);

  // With the token the relay judges the call: the provider, the path, then the stored key.
  struct Case {
    std::string target;
    int status;
    std::string code;
  } cases[] = {
      {"/__qb/cloud/nosuch/v1/models", 404, "unknown_provider"},
      {"/__qb/cloud/", 404, "unknown_provider"},
      {"/__qb/cloud/openai", 403, "path_not_allowed"},
      {"/__qb/cloud/openai/v1/../secrets", 403, "path_not_allowed"},
      {"/__qb/cloud/openai/v1/models?x=1", 401, "openai_key_missing"},
  };
  // Each case gets one step further: an unknown provider is refused before its path is looked at,
  // a path that is not allowed before the key is looked up, and the last one fails for want of a
  // key. None of them needs a real provider to answer.
  for (const auto& c : cases) {
    r = with_token("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(json::parse(r.body)["error"]["code"], c.code) << c.target << " " << r.body;
  }
}

TEST_F(PageServer, KeysStoredThroughThePageShowInTheNextIndex) {
  start();
  RawResponse r = with_token("POST", "/__qb/keys", R"({"provider":"openai","value":"sk-test"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true,"providers":["openai"]})");
  EXPECT_TRUE(app_->wait_for_output("keys: openai stored"));
  EXPECT_EQ(with_token("GET", "/__qb/keys").body, R"({"providers":["openai"],"store_error":null})");
  // The page was not restarted in between: the tags are filled in for each request, so a key that
  // has just been stored shows at once.
  EXPECT_NE(call("GET", "/").body.find("<meta name=\"qb-mac-keys\" content=\"[&quot;openai&quot;]\">"),
            std::string::npos);
  // The key itself never reaches the page.
  EXPECT_EQ(call("GET", "/").body.find("sk-test"), std::string::npos);
  // A value of nothing but blanks removes the stored key, and the provider disappears from the
  // list.
  r = with_token("POST", "/__qb/keys", R"({"provider":"openai","value":" "})");
  EXPECT_EQ(r.body, R"({"ok":true,"providers":[]})");
  EXPECT_TRUE(app_->wait_for_output("keys: openai cleared"));
  // Provider names are matched exactly, case included, and the error repeats the name as it was
  // sent.
  r = with_token("POST", "/__qb/keys", R"({"provider":"OpenAI","value":"k"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"unknown_provider: OpenAI"})");
}

// curl run as uid 65534 (another local user): what reached it (head and body) and its status.
base::Result<base::ProcessOutput> curl_as_nobody(const std::vector<std::string>& args) {
  // The groups are dropped along with the user and group ids, so that curl keeps none of root's.
  // Without -f curl exits with 0 even for an HTTP error, so a non-zero status means that no proper
  // answer came.
  std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                   "curl",    "-s",            "-i",            "--max-time",
                                   "10"};
  argv.insert(argv.end(), args.begin(), args.end());
  return base::run_and_wait(argv);
}

// Every local user can reach the loopback page port, but the page, its token and through it the
// Runtime API key and the key store are the app's user's alone. The Runtime API itself stays
// open to whoever has the key.
TEST_F(PageServer, AnotherLocalUserGetsNeitherThePageNorItsTokenNorTheKey) {
  if (::geteuid() != 0) GTEST_SKIP() << "a client of another user (uid 65534, through setpriv) needs root";
  // Being root is not enough everywhere: in a container uid 65534 may not be mapped. Running
  // "true" under it finds that out before the app is started.
  const auto probe = base::run_and_wait({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "true"});
  if (!probe.ok() || probe->status != 0) {
    GTEST_SKIP() << "uid 65534 cannot be taken here: " << (probe.ok() ? probe->err : probe.error());
  }
  start();
  const std::string tok = token();
  const auto key_file = home_.path() / "Library" / "Application Support" / "com.corvantis.quellbrook-m1-m4" /
                        "runtime-token";
  const std::string key = testsupport::read_text(key_file);
  // The checks below search the output for these two strings, which proves nothing if either is
  // empty.
  ASSERT_EQ(tok.size(), 32u);
  ASSERT_FALSE(key.empty());
  const std::string page = "http://127.0.0.1:" + std::to_string(kPagePort);
  const std::string token_header = "X-QB-Mac-Token: " + tok;
  // The URL comes last in each entry, as the messages use back(). Where a token is needed the
  // right one is sent, so a refusal cannot be put down to the token.
  const std::vector<std::vector<std::string>> asks = {
      {page + "/"},
      {page + "/index.html"},
      {"-H", token_header, page + "/__qb/runtime"},
      {"-X", "POST", "-H", token_header, "--data-binary", R"({"provider":"openai","value":"sk-other-user"})",
       page + "/__qb/keys"},
      {"-X", "POST", "-H", token_header, page + "/__qb/runtime/token/rotate"},
  };
  for (const auto& ask : asks) {
    const auto r = curl_as_nobody(ask);
    ASSERT_TRUE(r.ok()) << r.error();
    // The connection is closed without a reply. A 403 page would be an answer, giving curl status
    // 0 and some output.
    EXPECT_NE(r->status, 0) << ask.back() << ": " << r->out;  // no answer at all
    EXPECT_EQ(r->out, "") << ask.back();
    EXPECT_EQ(r->out.find(tok), std::string::npos);
    EXPECT_EQ(r->out.find(key), std::string::npos);
  }
  // Nothing was changed for the app's user, who is still served; one log line told of it all.
  EXPECT_EQ(with_token("GET", "/__qb/keys").body, R"({"providers":[],"store_error":null})");
  // The key file is the same as before, so the rotation asked for by the other user did not take
  // place.
  EXPECT_EQ(testsupport::read_text(key_file), key);
  // The uid at the end is 0 because the test, and with it the app, runs as root.
  const std::string refused = "page server: closed a connection of uid 65534 (the page serves only uid 0)";
  EXPECT_TRUE(app_->wait_for_output(refused));
  const std::string out = app_->output();
  // The first and the last occurrence are the same one: five refused connections, a single log
  // line.
  EXPECT_EQ(out.find(refused), out.rfind(refused)) << out;

  // The same user, now on the Runtime port and with the key: access there depends on the key, not
  // on the uid.
  const auto api = curl_as_nobody({"-H", "Authorization: Bearer " + key,
                                   "http://127.0.0.1:" + std::to_string(runtime_port_) + "/v1/corvantis/connect"});
  ASSERT_TRUE(api.ok()) << api.error();
  EXPECT_EQ(api->status, 0);
  EXPECT_EQ(api->out.rfind("HTTP/1.1 200", 0), 0u) << api->out;
}

TEST_F(PageServer, TakenFirstPortMovesToTheNextWithAWarning) {
  // Has to hold the port before the app starts, as the app picks its port during start-up.
  testsupport::PortBlocker first("127.0.0.1", 47321);
  ASSERT_TRUE(first.ok());
  start();
  EXPECT_TRUE(app_->wait_for_output("WARNING: port 47321 was taken \u2014 serving on 47322; this origin has its own "
                                    "(empty) model cache and run history"));
  EXPECT_TRUE(app_->wait_for_output("serving " + std::filesystem::canonical(web_).string() +
                                    " on http://127.0.0.1:47322/"));
  // The port is passed on so that the Host header names 47322 as well.
  const RawResponse r = call("GET", "/app.js", {}, std::nullopt, 47322);
  EXPECT_EQ(r.status, 200);
  // The Host check follows the port actually served.
  EXPECT_EQ(raw("GET /app.js HTTP/1.1\r\nHost: 127.0.0.1:47321\r\nConnection: close\r\n\r\n", false, 47322).status,
            421);
}

TEST_F(PageServer, NoFreePagePortIsFatal) {
  // The blockers live in the vector until the test ends; were one released early, the app would
  // find a free port and start.
  std::vector<std::unique_ptr<testsupport::PortBlocker>> blockers;
  for (std::uint16_t p : {47321, 47322, 47323, 47324}) {
    blockers.push_back(std::make_unique<testsupport::PortBlocker>("127.0.0.1", p));
    ASSERT_TRUE(blockers.back()->ok()) << p;
  }
  start({}, false);
  EXPECT_EQ(app_->wait_exit(std::chrono::seconds(20)), 1);
  EXPECT_NE(app_->output().find("fatal: no loopback port free among [47321, 47322, 47323, 47324]"),
            std::string::npos)
      << app_->output();
  // The page port is settled before the Runtime API listens, so a failed start does not open that
  // port even briefly.
  EXPECT_EQ(app_->output().find("Runtime API listening"), std::string::npos);
}

TEST_F(PageServer, MissingWebBundleIsFatal) {
  const std::string missing = (home_.path() / "nowhere").string();
  start({{"QB_MAC_WEB_ROOT", missing}}, false);
  EXPECT_EQ(app_->wait_exit(), 1);
  EXPECT_NE(app_->output().find("fatal: web bundle missing (" + missing + "): No such file or directory"),
            std::string::npos)
      << app_->output();
}

TEST_F(PageServer, WebBundleWithoutIndexFileIsFatal) {
  const auto bundle = home_.path() / "folder-index";
  // A folder named index.html: the name exists, so a check for existence alone would let this
  // bundle through.
  std::filesystem::create_directories(bundle / "index.html");
  start({{"QB_MAC_WEB_ROOT", bundle.string()}}, false);
  EXPECT_EQ(app_->wait_exit(), 1);
  EXPECT_NE(app_->output().find("fatal: web bundle has no index.html at " +
                                std::filesystem::canonical(bundle).string()),
            std::string::npos)
      << app_->output();
}

TEST_F(PageServer, WebRootThroughASymbolicLinkIsServedInCanonicalForm) {
  const auto link = home_.path() / "link-to-web";
  std::filesystem::create_directory_symlink(web_, link);
  // Both the link and the trailing "/./" have to be gone from the path in the log line.
  start({{"QB_MAC_WEB_ROOT", link.string() + "/./"}});
  EXPECT_TRUE(app_->wait_for_output("serving " + std::filesystem::canonical(web_).string() +
                                    " on http://127.0.0.1:47321/"))
      << app_->output();
  EXPECT_EQ(call("GET", "/app.js").status, 200);
}

TEST_F(PageServer, WebEngineBelowTheFloorEndsTheApp) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string fatal;
  } cases[] = {
      {{{"QB_MAC_SIMULATE_WEBKIT", "612.1.15"}},
       "fatal: WebKit 612.1.15 (Safari 15.0\u201315.3) is older than this app needs (branch 615+, Safari 16.4 or "
       "later)"},
      {{{"QB_MAC_SIMULATE_WEBKIT", "17614.4.6.11.6"}, {"QB_MAC_SELFTEST", "1"}},
       "fatal: WebKit 17614.4.6.11.6 (Safari 16.0\u201316.3) is older"},
      {{{"QB_MAC_SIMULATE_WEBKIT", "605.1.15"}}, "(Safari 13 or older)"},
  };
  for (const auto& c : cases) {
    // Every pass replaces app_, which is fine because wait_exit() has seen the previous process
    // end.
    start(c.env, false);
    EXPECT_EQ(app_->wait_exit(), 1) << c.fatal;
    const std::string out = app_->output();
    EXPECT_NE(out.find("NOTE: QB_MAC_SIMULATE_WEBKIT=" + c.env.at("QB_MAC_SIMULATE_WEBKIT") +
                       " \u2014 checking the WebKit floor against it (test only)"),
              std::string::npos)
        << out;
    // The long build number 17614 counts as branch 614, its last three digits, and so falls below
    // 615. The second case also sets the self-test flag, which does not lift the floor.
    EXPECT_NE(out.find(c.fatal), std::string::npos) << out;
    // The engine is checked before the page is served, so the "serving" line must be absent.
    EXPECT_EQ(out.find("serving "), std::string::npos) << out;
  }
}

TEST_F(PageServer, WebEngineAtTheFloorOrUnreadableStarts) {
  // 18615 is branch 615, the lowest one accepted.
  start({{"QB_MAC_SIMULATE_WEBKIT", "18615.1.26"}, {"QB_MAC_SIMULATE_MEM_GB", "2000"}});
  std::string out = app_->output();
  EXPECT_NE(out.find("\u00b7 WebKit 18615.1.26 \u00b7"), std::string::npos) << out;
  EXPECT_EQ(out.find("WARNING: could not read the WebKit version"), std::string::npos) << out;
  std::smatch m;
  // The size is taken from the start line instead of being assumed to be 2000, and the note has to
  // name the same number. The match points into out, so out must not be replaced until m[1] has
  // been used.
  ASSERT_TRUE(std::regex_search(out, m, std::regex("start v0\\.92\\.7 \u00b7 .* \u00b7 (\\d+) GB \u00b7")));
  EXPECT_NE(out.find("NOTE: QB_MAC_SIMULATE_MEM_GB=2000 \u2014 reporting " + m[1].str() +
                     " GB to the page (test only)"),
            std::string::npos)
      << out;
  EXPECT_EQ(json::parse(call("GET", "/__qb/system").body)["webkit"], "18615.1.26");
  // Frees the page port for the second start.
  app_->kill();

  // "12.1" is not taken as a version: the app warns, starts without the check and, as the last
  // line shows, does not claim to be simulating anything.
  start({{"QB_MAC_SIMULATE_WEBKIT", "12.1"}});
  out = app_->output();
  EXPECT_NE(out.find("WARNING: could not read the WebKit version \u2014 continuing without the Safari 16.4 check"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("NOTE: QB_MAC_SIMULATE_WEBKIT"), std::string::npos) << out;
}
