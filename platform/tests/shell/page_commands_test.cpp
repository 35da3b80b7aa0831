// The page commands through the headless backend: page calls reach the program's handler or the
// shell's own calls, answers and failures come back as the page reads them, events reach only
// the program's own pages, and pages from elsewhere are not heard.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/shell/headless/headless_shell.h"
#include "platform/shell/page_commands.h"
#include "platform/shell/shell.h"
#include "tests/support/eventually.h"
#include "tests/support/http_client.h"

namespace platform::shell {
namespace {

using headless::HeadlessApp;
using nlohmann::json;

// A headless app whose main thread is a thread of the fixture, with the window "main" on the
// program's own page and a handler that answers "echo" with its arguments.
class PageApiTest : public ::testing::Test {
 protected:
  // ServedPageTest replaces this to start with other options, while TearDown serves both fixtures.
  void SetUp() override { start({}); }
 public:
  void TearDown() override { stop(); }

  // Builds and runs the app on main_, then blocks until the window shows its page, so a test body
  // begins with app_ set and "main" loaded. It can run once per fixture object, because release_
  // gives out its future only once.
  void start(headless::HeadlessOptions options) {
    std::promise<void> ready;
    std::shared_future<void> released = release_.get_future().share();
    // `ready` can be captured by reference because start waits for it; `options` and `released`
    // are copied since the thread outlives this call.
    main_ = std::thread([this, options, &ready, released] {
      BuildOptions b;
      b.config.page_commands = {"__TEST_SHELL__", "macos"};
      // Read once here, so a fixture that wants assets must set assets_ before it calls start.
      if (assets_) {
        b.config.assets["/index.html"] = "<html><head><title>t</title></head></html>";
        for (const char* name : {"/app.js", "/s.css", "/data.json", "/logo.png", "/blob"}) b.config.assets[name] = "x";
        b.config.content_security_policy = "default-src 'self'";
      }
      b.backend = Backend::headless;
      auto made = HeadlessApp::build(std::move(b), options);
      std::shared_ptr<HeadlessApp> app = *made;  // the main thread drops the last reference
      app_ = app;
      // Returning true means the call was taken, even if the answer comes later or not at all.
      // Returning false yields the "Command ... not found" error.
      app_->set_command_handler([this](CommandCall& call) {
        if (call.name == "echo") {
          call.reply->resolve(call.args);
          return true;
        }
        if (call.name == "fail") {
          call.reply->reject("it failed");
          return true;
        }
        if (call.name == "keep") {  // dropped unanswered
          return true;
        }
        // Copying call.reply keeps the reply alive after the handler returns, so another thread
        // can resolve it.
        if (call.name == "later") {
          helpers_.emplace_back([reply = call.reply] { reply->resolve("later"); });
          return true;
        }
        return false;
      });
      WindowOptions w;
      w.label = "main";
      w.url = "qbapp://localhost/index.html";
      auto window = app_->create_window(w);
      EXPECT_TRUE(window.ok());
      // Set only after app_ is assigned and the window exists; this hand-over is what lets the
      // test thread read app_ without a lock.
      ready.set_value();
      app->run(nullptr);
      // run has returned, but the test thread may still hold its reference. Waiting here keeps
      // this thread's references alive until that one is gone.
      released.wait();
    });
    ready.get_future().wait();
    wait_for_url("main", "qbapp://localhost/index.html");
  }
  // The order matters: exit makes run return, app_ gives up the test's reference, release_ lets
  // the main thread drop the last one, and the join waits for that. Only then are helpers_ joined,
  // since the handler can no longer add to them. A second call finds main_ not joinable and does
  // nothing.
  void stop() {
    if (!main_.joinable()) return;
    app_->exit(0);
    app_.reset();
    release_.set_value();
    main_.join();
    for (auto& t : helpers_) t.join();
  }

  // Polls because navigation finishes on its own time. A failed ASSERT leaves only this helper, so
  // the calling test carries on with the failure recorded.
  void wait_for_url(const std::string& label, const std::string& url) {
    ASSERT_TRUE(testsupport::eventually([&] {
      auto r = app_->record(label);
      return r && r->url == url;
    })) << "never showed " << url;
  }

  // Sends a raw envelope and blocks for its answer. The promise is shared with the callback, so an
  // answer arriving after the timeout still has something to set. On timeout the test fails and an
  // empty PageAnswer is returned.
  PageAnswer call(const std::string& envelope, const std::string& label = "main") {
    auto answer = std::make_shared<std::promise<PageAnswer>>();
    auto got = answer->get_future();
    EXPECT_TRUE(app_->invoke(label, envelope, [answer](PageAnswer a) { answer->set_value(std::move(a)); }));
    if (got.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {  // a bound against a hang only
      ADD_FAILURE() << "no answer to " << envelope;
      return {};
    }
    return got.get();
  }
  // Builds a well-formed envelope: invoke("later") sends {"args":{},"cmd":"later"}. Malformed ones
  // have to go through call directly.
  PageAnswer invoke(const std::string& name, json args = json::object()) {
    return call(json{{"cmd", name}, {"args", args}}.dump());
  }

  std::shared_ptr<HeadlessApp> app_;
  std::promise<void> release_;  // the test is done with the app
  std::thread main_;
  std::vector<std::thread> helpers_;  // main thread only
  // Must be set before start, which copies the choice into the app's config.
  bool assets_ = false;
};

TEST_F(PageApiTest, CallsReachTheHandlerAndUnknownNamesAreRefused) {
  auto echo = invoke("echo", {{"a", 1}, {"b", {"x"}}});
  EXPECT_TRUE(echo.ok);
  EXPECT_EQ(echo.value, (json{{"a", 1}, {"b", {"x"}}}));
  EXPECT_EQ(page_answer_text(echo), R"({"ok":{"a":1,"b":["x"]}})");

  // Raw envelopes, since invoke cannot produce the malformed ones. The rows show that names are
  // case-sensitive, that args may be missing or null but not an array, and that a "shell:" name
  // the shell does not provide ends in the same error as any other unknown name.
  struct Case {
    std::string envelope;
    std::string error;
  } cases[] = {
      {R"({"cmd":"nope"})", "Command nope not found"},
      {R"({"cmd":"ECHO","args":{}})", "Command ECHO not found"},
      {R"({"cmd":"fail","args":null})", "it failed"},
      {R"({"cmd":"keep"})", "command dropped"},
      {R"({"cmd":"shell:window_set_size","args":{}})", "Command shell:window_set_size not found"},
      {R"({"cmd":5})", "malformed page call"},
      {R"({"cmd":"echo","args":[1]})", "malformed page call"},
      {R"(not json)", "malformed page call"},
  };
  for (const auto& c : cases) {
    auto a = call(c.envelope);
    EXPECT_FALSE(a.ok) << c.envelope;
    EXPECT_EQ(a.error, c.error) << c.envelope;
  }
  EXPECT_EQ(page_answer_text(call(R"({"cmd":"nope"})")), R"({"err":"Command nope not found"})");
  EXPECT_EQ(invoke("later").value, "later");
}

TEST_F(PageApiTest, ThePagesOwnWindowCallsChangeTheWindow) {
  for (const char* name : {"shell:window_minimize", "shell:window_toggle_maximize", "shell:window_start_dragging"}) {
    EXPECT_TRUE(invoke(name).ok) << name;
  }
  // Read without polling: each answer above is expected only once its change is in the record.
  auto r = app_->record("main");
  EXPECT_TRUE(r->minimized);
  EXPECT_TRUE(r->maximized);
  EXPECT_EQ(r->drags, 1);

  EXPECT_TRUE(invoke("shell:window_close").ok);
  // The ok answer may arrive before the window has closed, so this polls. The record stays
  // readable after the close.
  EXPECT_TRUE(testsupport::eventually([&] { return app_->record("main")->closed; }));
}

TEST_F(PageApiTest, TheOpenDialogAnswersNullAPathOrAList) {
  EXPECT_EQ(invoke("shell:dialog_open", {{"directory", true}}).value, nullptr);  // cancelled
  // The answer stays set for both calls below. Without "multiple" the page gets the first path as
  // a string, with it the whole list.
  app_->set_open_dialog_answer(std::vector<std::string>{"/a", "/b"});
  EXPECT_EQ(invoke("shell:dialog_open", {{"directory", true}, {"title", "Pick"}, {"defaultPath", "/x"}}).value,
            "/a");
  EXPECT_EQ(invoke("shell:dialog_open", {{"multiple", true}}).value, (json{"/a", "/b"}));
  // The cancelled dialog is recorded too, so index 0 is that one and the titled one is index 1.
  const auto shown = app_->open_dialogs_shown();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_TRUE(shown[1].directory);
  EXPECT_FALSE(shown[1].multiple);
  EXPECT_EQ(shown[1].title, "Pick");
  EXPECT_EQ(shown[1].default_path, "/x");
  EXPECT_TRUE(shown[2].multiple);
}

TEST_F(PageApiTest, EventsAndCallsBelongToTheProgramsOwnPagesOnly) {
  app_->emit("engine:tick", {{"t", 1}});
  ASSERT_TRUE(app_->simulate_navigation("main", "https://elsewhere.example/"));
  // The next emit must find the foreign page already showing, or its event would count as
  // delivered to the program's own page.
  wait_for_url("main", "https://elsewhere.example/");
  app_->emit("engine:tick", {{"t", 2}});
  auto refused = invoke("echo");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "page commands are taken only from the program's own pages");

  ASSERT_TRUE(app_->simulate_navigation("main", "qbapp://localhost/index.html"));
  wait_for_url("main", "qbapp://localhost/index.html");
  app_->emit("engine:phase", {{"id", "a"}});
  EXPECT_TRUE(invoke("echo").ok);  // after the emit on the loop: the events are recorded
  const auto events = app_->page_events("main");
  // The tick with t=2 is dropped, not held back until the program's page returns: only t=1 and the
  // phase event remain.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "engine:tick");
  EXPECT_EQ(events[0].second, (json{{"t", 1}}));
  EXPECT_EQ(events[1].first, "engine:phase");
}

TEST(PageApiScripts, TheEventScriptCarriesTheNameAndPayloadAsJson) {
  PageCommandsConfig c{"__X__", "macos"};
  // The guard in the script makes an event do nothing on a page where the API object or its __emit
  // is absent.
  EXPECT_EQ(page_event_script(c, "engine:log", json{{"text", "</script>\u2028"}}),
            "(function(){var s=window[\"__X__\"];if(s&&s.__emit)s.__emit(\"engine:log\",{\"text\":\"</script>\u2028\"});})();");
  // The second argument is pasted in as a bare JavaScript expression, whereas the global's name
  // and the os are written as quoted strings.
  const std::string api = page_commands_script(c, "send");
  EXPECT_NE(api.find("var G = \"__X__\";"), std::string::npos);
  EXPECT_NE(api.find("os: \"macos\""), std::string::npos);
  EXPECT_NE(api.find("var send = send;"), std::string::npos);
}

TEST(PageApiMonitor, HeadlessWindowsReportTheConfiguredMonitor) {
  headless::HeadlessOptions options;
  // The fourth value is the height and the last the scale, as the checks below read them: 1914 and
  // 2.
  options.monitor = Monitor{0, 50, 3024, 1914, 2};
  std::promise<void> done;
  // The app is built and used on this one thread and run is never called, so these window calls
  // have to work without a loop.
  std::thread main([&] {
    BuildOptions b;
    b.backend = Backend::headless;
    auto app = *HeadlessApp::build(std::move(b), options);
    WindowOptions w;
    w.label = "main";
    auto window = *app->create_window(w);
    auto m = window->current_monitor();
    // Two layers: the call can fail, and a successful call can still report no monitor.
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE(m->has_value());
    EXPECT_EQ((*m)->height, 1914);
    EXPECT_EQ((*m)->scale, 2);
    EXPECT_TRUE(window->set_position({5, 6}).ok());
    EXPECT_EQ(app->record("main")->position, (PhysicalPosition{5, 6}));
  });
  main.join();
}

}  // namespace
}  // namespace platform::shell

namespace platform::shell {
namespace {

// The headless page served to a browser: the token gate, the Host and Origin checks, the page
// with the API script first, calls over POST and events over the event stream.
class ServedPageTest : public PageApiTest {
 protected:
  void SetUp() override {
    headless::HeadlessOptions options;
    options.serve_page = true;
    assets_ = true;
    start(options);
    const std::string url = *app_->page_url();
    const auto colon = url.find(':', 7);
    port_ = static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
    token_ = url.substr(url.find("token=") + 6);
    host_ = "127.0.0.1:" + std::to_string(port_);
    origin_ = "http://" + host_;
  }
  // An empty `host` means the server's real host and port. If no response comes, the test fails
  // and an empty response is returned, so callers can go on comparing.
  testsupport::RawResponse get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers,
                               const std::string& host = "") {
    auto r = testsupport::http_exchange("127.0.0.1", port_,
                                        testsupport::build_request("GET", target, host.empty() ? host_ : host, headers));
    EXPECT_TRUE(r.has_value()) << target;
    return r.value_or(testsupport::RawResponse{});
  }
  testsupport::RawResponse post(const std::string& body, std::vector<std::pair<std::string, std::string>> headers) {
    auto r = testsupport::http_exchange(
        "127.0.0.1", port_, testsupport::build_request("POST", "/__shell/invoke", host_, headers, body));
    EXPECT_TRUE(r.has_value());
    return r.value_or(testsupport::RawResponse{});
  }
  // The unrelated a=b comes first so that the server has to find its own cookie among others.
  std::pair<std::string, std::string> cookie() const { return {"Cookie", "a=b; qb_shell=" + token_}; }

  std::uint16_t port_ = 0;
  std::string token_, host_, origin_;
};

TEST_F(ServedPageTest, TheTokenOpensThePageAndNothingOpensWithoutIt) {
  // The token is used once in the address; the redirect then leads to a URL without it, and the
  // cookie carries it from there on.
  auto launch = get("/?token=" + token_, {});
  EXPECT_EQ(launch.status, 303);
  EXPECT_EQ(launch.header("Location"), "/index.html");
  EXPECT_EQ(launch.header("Set-Cookie"), "qb_shell=" + token_ + "; Path=/; HttpOnly; SameSite=Strict");

  struct Case {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string host;
    int status;
  } cases[] = {
      {"/index.html", {}, "", 403},
      {"/?token=" + std::string(token_.size(), '0'), {}, "", 403},
      {"/index.html", {{"Cookie", "qb_shell=nope"}}, "", 403},
      {"/__shell/api.js", {}, "", 403},
      {"/__shell/events", {}, "", 403},
      {"/index.html", {cookie()}, "evil.example:" + std::to_string(port_), 421},
      {"/?token=" + token_, {}, "127.0.0.1", 421},
      {"/nothing", {cookie()}, "", 404},
  };
  // A wrong Host gives 421 even with a valid cookie or token, and leaving out the port counts as
  // wrong. A missing asset shows as 404 only to a request with the cookie.
  for (const auto& c : cases) EXPECT_EQ(get(c.target, c.headers, c.host).status, c.status) << c.target << " " << c.host;

  auto page = get("/index.html", {cookie()});
  EXPECT_EQ(page.status, 200);
  // The page's own policy, and no framing by another page.
  EXPECT_EQ(page.header("Content-Security-Policy"), "default-src 'self'; frame-ancestors 'none'");
  // The API script goes in directly after <head>, ahead of anything of the page's own. Being a
  // file from the same origin, it is allowed by default-src 'self', which would block an inline
  // script.
  EXPECT_EQ(page.body, "<html><head><script src=\"/__shell/api.js\"></script><title>t</title></head></html>");
  auto api = get("/__shell/api.js", {cookie()});
  EXPECT_NE(api.body.find("\"__TEST_SHELL__\""), std::string::npos);
  EXPECT_NE(api.body.find("new EventSource(\"/__shell/events\")"), std::string::npos);
}

// Text types name their charset; JSON and binary types go bare.
TEST_F(ServedPageTest, AssetsCarryTheirContentType) {
  struct Case {
    const char* target;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html; charset=utf-8"}, {"/app.js", "text/javascript; charset=utf-8"},
      {"/s.css", "text/css; charset=utf-8"},       {"/data.json", "application/json"},
      {"/logo.png", "image/png"},                  {"/blob", "application/octet-stream"},
  };
  // Each body is the same "x", so the type can only come from the name; /blob has no extension and
  // gets the general binary type.
  for (const auto& c : cases) {
    const auto r = get(c.target, {cookie()});
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.header("Content-Type"), c.type) << c.target;
  }
}

TEST_F(ServedPageTest, CallsComeOnlyFromThePagesOriginAndEventsStreamOut) {
  const std::string call = R"({"cmd":"echo","args":{"n":1}})";
  // The cookie and the page's own Origin are both required: each of these three requests gets one
  // of them wrong or leaves it out.
  EXPECT_EQ(post(call, {cookie()}).status, 403);                                   // no Origin
  EXPECT_EQ(post(call, {cookie(), {"Origin", "http://evil.example"}}).status, 403);
  EXPECT_EQ(post(call, {{"Origin", origin_}}).status, 403);                       // no cookie
  auto answered = post(call, {cookie(), {"Origin", origin_}});
  EXPECT_EQ(answered.status, 200);
  EXPECT_EQ(answered.body, R"({"ok":{"n":1}})");
  EXPECT_EQ(post(R"({"cmd":"nope"})", {cookie(), {"Origin", origin_}}).body, R"({"err":"Command nope not found"})");

  testsupport::StreamingClient events(
      port_, testsupport::build_request("GET", "/__shell/events", host_, {cookie()}));
  // Wait for the stream to open before emitting, or the event could be sent before this client is
  // listening. A line starting with a colon is an event-stream comment, which EventSource ignores.
  ASSERT_TRUE(events.read_until(": open"));
  app_->emit("engine:tick", nlohmann::json{{"t", 7}});
  ASSERT_TRUE(events.read_until(R"(data: {"event":"engine:tick","payload":{"t":7}})")) << events.received();
}

}  // namespace
}  // namespace platform::shell
