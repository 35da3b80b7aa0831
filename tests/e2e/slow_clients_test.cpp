// Clients that stall the way a careless or hostile program would: bodies announced and never
// sent, large downloads never read, heads never finished. Meanwhile the page's own calls and
// the Runtime API's health answer at once; checked from outside against the real binary.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <regex>

#include "tests/support/app_process.h"
#include "tests/support/eventually.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"

using namespace std::chrono_literals;
using testsupport::StreamingClient;

namespace {

class SlowClients : public ::testing::Test {
 protected:
  void SetUp() override {
    web_ = home_.path() / "web";
    testsupport::write_text(web_ / "index.html", "<head><!--QB_MAC_META--></head>");
    testsupport::write_text(web_ / "model.bin", std::string(64 << 20, 'm'));
    runtime_port_ = testsupport::free_port();
    const std::map<std::string, std::string> env{{"HOME", home_.path().string()},
                                                 {"QB_MAC_RUNTIME_PORT", std::to_string(runtime_port_)},
                                                 {"QB_MAC_WEB_ROOT", web_.string()},
                                                 {"DISPLAY", ""},
                                                 {"WAYLAND_DISPLAY", ""}};
    if (open_files_ == 0) {
      app_ = std::make_unique<testsupport::AppProcess>(testsupport::app_binary(), env);
    } else {
      const std::string limit = "--nofile=" + std::to_string(open_files_) + ":" + std::to_string(open_files_);
      app_ = std::make_unique<testsupport::AppProcess>("/usr/bin/prlimit", env,
                                                       std::vector<std::string>{limit, testsupport::app_binary()});
    }
    ASSERT_TRUE(app_->wait_for_output("serving ")) << app_->output();
    std::smatch m;
    const std::string out = app_->output();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("serving .* on http://127\\.0\\.0\\.1:([0-9]+)/"))) << out;
    page_port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
    ASSERT_TRUE(app_->wait_for_output("Runtime API listening on 127.0.0.1:")) << app_->output();
  }

  std::string page_host() const { return "127.0.0.1:" + std::to_string(page_port_); }

  // The page token, as any local process reads it from the index.
  std::string page_token() {
    auto r = testsupport::http_exchange("127.0.0.1", page_port_, testsupport::build_request("GET", "/", page_host()));
    std::smatch m;
    const std::string html = r ? r->body : "";
    EXPECT_TRUE(std::regex_search(html, m, std::regex("qb-mac-token\" content=\"([0-9a-f]{32})\""))) << html;
    return m.empty() ? std::string() : std::string(m[1]);
  }
  std::string api_key() const {
    return testsupport::read_text(home_.path() / "Library" / "Application Support" / "com.corvantis.quellbrook-m1-m4" /
                                  "runtime-token");
  }
  // A long poll of the bridge held open: the engine page counts as connected while it waits, and
  // it receives the next job.
  std::unique_ptr<StreamingClient> hold_poll(const std::string& token) {
    auto poll = std::make_unique<StreamingClient>(
        page_port_, "GET /__qb/bridge/next?page=e2e HTTP/1.1\r\nHost: " + page_host() + "\r\nX-QB-Mac-Token: " + token +
                        "\r\n\r\n");
    const bool connected = testsupport::eventually(
        [&] {
          auto r = testsupport::http_exchange(
              "127.0.0.1", page_port_,
              testsupport::build_request("GET", "/__qb/runtime/hotspot", page_host(), {{"X-QB-Mac-Token", token}}));
          return r && r->body.find("\"engine_connected\":true") != std::string::npos;
        },
        10s, 5ms);
    EXPECT_TRUE(connected) << "the poll counts as the engine page";
    return poll;
  }

  // The time a fresh request takes to be answered with `status`.
  std::chrono::milliseconds answered_in(std::uint16_t port, const std::string& target, int status) {
    const auto start = std::chrono::steady_clock::now();
    auto r = testsupport::http_exchange("127.0.0.1", port,
                                        testsupport::build_request("GET", target, "127.0.0.1:" + std::to_string(port)),
                                        false, 30s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_TRUE(r && r->status == status) << target << ": " << (r ? r->raw.substr(0, 200) : "no answer");
    return took;
  }

  static std::string fmt_port(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

  int open_files_ = 0;  // the app's open-file limit (soft and hard); 0: the test's own
  testsupport::TempDir home_{"qb-slow"};
  std::filesystem::path web_;
  std::uint16_t runtime_port_ = 0, page_port_ = 0;
  std::unique_ptr<testsupport::AppProcess> app_;
};

TEST_F(SlowClients, StalledUploadsAndUnreadDownloadsDoNotHoldThePageOrTheRuntimeApi) {
  std::vector<std::unique_ptr<StreamingClient>> stalled;
  for (const int count : {6, 60}) {
    for (int i = 0; i < count; ++i) {
      // A body announced and never sent: answered 405 without a token, and the body left alone.
      stalled.push_back(std::make_unique<StreamingClient>(
          page_port_, "POST /model.bin HTTP/1.1\r\nHost: " + page_host() + "\r\nContent-Length: 1000000\r\n\r\n"));
      // A large file nobody reads.
      stalled.push_back(std::make_unique<StreamingClient>(
          page_port_, "GET /model.bin HTTP/1.1\r\nHost: " + page_host() + "\r\n\r\n"));
      // The same against the Runtime API: refused for want of a key, body never sent.
      stalled.push_back(std::make_unique<StreamingClient>(
          runtime_port_, "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n{"));
      // And a head that never ends.
      stalled.push_back(std::make_unique<StreamingClient>(runtime_port_, "GET /healthz HTTP/1.1\r\nHo"));
    }
    std::this_thread::sleep_for(200ms);  // let the server take them all in
    for (int i = 0; i < 3; ++i) {
      EXPECT_LT(answered_in(page_port_, "/__qb/ping", 200), 500ms) << count << " stalled of each kind";
      EXPECT_LT(answered_in(runtime_port_, "/healthz", 503), 500ms) << count << " stalled of each kind";
    }
  }
}

TEST_F(SlowClients, ATrailerBombIsAnsweredAndTheAppLivesOn) {
  const std::string html = testsupport::http_exchange("127.0.0.1", page_port_,
                                                      testsupport::build_request("GET", "/", page_host()))
                               ->body;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(html, m, std::regex("qb-mac-token\" content=\"([0-9a-f]{32})\"")));
  const std::string token = m[1];
  const std::string bomb = "5\r\n{\"a\":\r\n2\r\n1}\r\n0\r\nX-Bomb: " + std::string(70000, 'b') + "\r\n\r\n";
  const auto chunked = [&](const std::string& target, const std::string& host, const std::string& extra) {
    return "POST " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra +
           "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + bomb;
  };
  struct Case {
    std::uint16_t port;
    std::string request;
    int status;
  } cases[] = {
      {page_port_, chunked("/__qb/activity", page_host(), "X-QB-Mac-Token: " + token + "\r\n"), 400},  // body read
      {page_port_, chunked("/model.bin", page_host(), ""), 405},
      {runtime_port_, chunked("/v1/models", "x", ""), 401},
  };
  for (const auto& c : cases) {
    auto r = testsupport::http_exchange("127.0.0.1", c.port, c.request);
    ASSERT_TRUE(r) << c.request.substr(0, 60);
    EXPECT_EQ(r->status, c.status) << c.request.substr(0, 60);
    EXPECT_LT(answered_in(page_port_, "/__qb/ping", 200), 500ms);
    EXPECT_LT(answered_in(runtime_port_, "/healthz", 503), 500ms);
  }
  EXPECT_EQ(app_->wait_exit(0ms), std::nullopt) << "still running";
}

}  // namespace

namespace {

// Enough descriptors for a flood of connections from this process.
void raise_descriptor_limit() {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &r);
}

TEST_F(SlowClients, StalledPageApiUploadsLeaveThePageServerFree) {
  const std::string token = page_token();
  std::vector<std::unique_ptr<StreamingClient>> stalled;
  // More stalled uploads than the page server has threads, on each route that reads a body.
  for (const char* route : {"diag", "keys", "activity"}) {
    for (int i = 0; i < 8; ++i) {
      stalled.push_back(std::make_unique<StreamingClient>(
          page_port_, std::string("POST /__qb/") + route + " HTTP/1.1\r\nHost: " + page_host() +
                          "\r\nX-QB-Mac-Token: " + token + "\r\nContent-Length: 1000\r\n\r\n{"));
    }
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_LT(answered_in(page_port_, "/__qb/ping", 200), 500ms);
    EXPECT_LT(answered_in(page_port_, "/", 200), 500ms);
    EXPECT_LT(answered_in(runtime_port_, "/healthz", 503), 500ms);
  }
}

TEST_F(SlowClients, StalledKeyedUploadsHoldNoJobSlot) {
  const std::string token = page_token();
  const std::string key = api_key();
  auto poll = hold_poll(token);
  // Each upload waits for "100 Continue" (the app has begun to read its body), sends one byte of
  // it and stops.
  std::vector<std::unique_ptr<StreamingClient>> stalled;
  for (int i = 0; i < 64; ++i) {
    stalled.push_back(std::make_unique<StreamingClient>(
        runtime_port_, "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + key +
                           "\r\nExpect: 100-continue\r\nContent-Length: 1000\r\n\r\n"));
  }
  for (auto& s : stalled) {
    ASSERT_TRUE(s->read_until("100 Continue")) << s->received();
    ASSERT_TRUE(s->send("{"));
  }
  // A complete request after them is queued and reaches the page: no place was held.
  StreamingClient client(runtime_port_, testsupport::build_request("POST", "/v1/chat/completions", "x",
                                                                   {{"Authorization", "Bearer " + key}}, "{}"));
  EXPECT_TRUE(poll->read_until("\"path\":\"/v1/chat/completions\"", 10s)) << poll->received();
  EXPECT_EQ(client.received().find("runtime_busy"), std::string::npos) << client.received();
}

TEST_F(SlowClients, AFloodOfIdleLoopbackConnectionsCannotLockOutAWorkingClient) {
  raise_descriptor_limit();
  for (const auto& [port, target, status] :
       {std::tuple{runtime_port_, "/healthz", 503}, std::tuple{page_port_, "/__qb/ping", 200}}) {
    std::vector<std::unique_ptr<StreamingClient>> idle;
    for (int i = 0; i < 2100; ++i) idle.push_back(std::make_unique<StreamingClient>(port, ""));
    // The cap has been reached once the app says so.
    ASSERT_TRUE(app_->wait_for_output(fmt_port(port) + ": 2048 connections open")) << app_->output();
    for (int i = 0; i < 3; ++i) EXPECT_LT(answered_in(port, target, status), 2000ms) << target;
  }
}

// The app allowed fewer descriptors than its connection cap: the cap is lowered to fit them (and
// said so at start-up), so a flood of idle connections still finds one to give way, and neither
// a fresh client of the Runtime API nor the page waits.
class SlowClientsUnderADescriptorLimit : public SlowClients {
 protected:
  void SetUp() override {
    open_files_ = 1500;
    SlowClients::SetUp();
  }
};

TEST_F(SlowClientsUnderADescriptorLimit, AFloodOfIdleConnectionsLocksNoClientOut) {
  std::smatch m;
  const std::string out = app_->output();
  ASSERT_TRUE(std::regex_search(out, m, std::regex("WARNING: the open-file limit allows ([0-9]+) connections at once, "
                                                   "not 2048")))
      << out;
  EXPECT_LT(std::stoi(m[1]), 1500);
  raise_descriptor_limit();
  std::vector<std::unique_ptr<StreamingClient>> idle;
  for (int i = 0; i < 2100; ++i) idle.push_back(std::make_unique<StreamingClient>(runtime_port_, ""));
  ASSERT_TRUE(app_->wait_for_output(fmt_port(runtime_port_) + ": ")) << app_->output();
  ASSERT_TRUE(app_->wait_for_output(" \u2014 closing the stalled ones")) << app_->output();
  for (int i = 0; i < 3; ++i) {
    EXPECT_LT(answered_in(runtime_port_, "/healthz", 503), 2000ms);
    EXPECT_LT(answered_in(page_port_, "/__qb/ping", 200), 2000ms);
  }
}

// A trickle flood: 2,100 connections on each port that send a head announcing a body of 1,000
// bytes and one byte of it (no key, no token; answered, the rest of the body to be read away).
// A fresh client is answered within a second, and the engine page keeps its bridge: its held
// poll hands a keyed request to it, and its answer goes back through connections of its own.
TEST_F(SlowClients, ATrickleFloodLocksNoOneOutAndTheEnginePageKeepsItsBridge) {
  raise_descriptor_limit();
  const std::string token = page_token();
  auto poll = hold_poll(token);
  std::vector<std::unique_ptr<StreamingClient>> flood;
  const std::pair<std::uint16_t, std::string> trickles[] = {
      {runtime_port_, "OPTIONS /v1/models HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n{"},
      {page_port_, "GET /__qb/ping HTTP/1.1\r\nHost: " + page_host() + "\r\nContent-Length: 1000\r\n\r\n{"},
  };
  for (const auto& [port, trickle] : trickles) {
    for (int i = 0; i < 2100; ++i) flood.push_back(std::make_unique<StreamingClient>(port, trickle));
    ASSERT_TRUE(app_->wait_for_output(fmt_port(port) + ": 2048 connections open")) << app_->output();
  }
  // With the engine page connected, health is the page's to answer: the runtime port is asked
  // for a preflight, which it answers itself.
  for (int i = 0; i < 3; ++i) EXPECT_LT(answered_in(page_port_, "/__qb/ping", 200), 1000ms);
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto r = testsupport::http_exchange("127.0.0.1", runtime_port_,
                                        testsupport::build_request("OPTIONS", "/v1/models", fmt_port(runtime_port_)),
                                        false, 30s);
    EXPECT_TRUE(r && r->status == 204) << (r ? r->raw.substr(0, 200) : "no answer");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
  }
  // The bridge: a keyed request reaches the page through its poll, and the page's answer parts,
  // each on a fresh connection of its own, reach the client.
  StreamingClient client(runtime_port_, testsupport::build_request("GET", "/v1/models", "x",
                                                                   {{"Authorization", "Bearer " + api_key()}}));
  ASSERT_TRUE(poll->read_until("\"path\":\"/v1/models\"", 10s)) << poll->received();
  std::smatch m;
  const std::string jobs = poll->received();
  ASSERT_TRUE(std::regex_search(jobs, m, std::regex("\"id\":([0-9]+)"))) << jobs;
  const std::string job = "/__qb/bridge/" + std::string(m[1]);
  for (const auto& [part, body] : {std::pair{"head", R"({"status":200})"}, std::pair{"data", "through"},
                                   std::pair{"end", ""}}) {
    const auto start = std::chrono::steady_clock::now();
    auto r = testsupport::http_exchange(
        "127.0.0.1", page_port_,
        testsupport::build_request("POST", job + "/" + part, page_host(), {{"X-QB-Mac-Token", token}}, body), false,
        30s);
    EXPECT_TRUE(r && r->status == 200) << part << ": " << (r ? r->raw.substr(0, 200) : "no answer");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms) << part;
  }
  EXPECT_TRUE(client.closed_by_peer(10s));
  const auto answer = testsupport::parse_response(client.received());
  ASSERT_TRUE(answer) << client.received();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "through");
}

// A client that leaves ends its job at once: its relay hears of it from the server, logs the cut
// and forgets the job (the page's next part for it is refused as gone), without waiting for the
// page to send anything. It leaves later than the server's half-close grace after its request
// (10 ms): an end of the stream sooner than that is a client waiting for its answer.
TEST_F(SlowClients, AJobIsFreedWithinAFewMillisecondsOfItsClientLeaving) {
  const std::string token = page_token();
  auto poll = hold_poll(token);
  auto client = std::make_unique<StreamingClient>(
      runtime_port_, testsupport::build_request("GET", "/v1/models", "x", {{"Authorization", "Bearer " + api_key()}}));
  ASSERT_TRUE(poll->read_until("\"path\":\"/v1/models\"", 10s)) << poll->received();
  std::smatch m;
  const std::string jobs = poll->received();
  ASSERT_TRUE(std::regex_search(jobs, m, std::regex("\"id\":([0-9]+)"))) << jobs;
  const std::string job = "/__qb/bridge/" + std::string(m[1]);
  // The head goes out past the grace: the server looks at the stream then, so the end that follows
  // is a departure however soon it comes after the head.
  std::this_thread::sleep_for(20ms);
  const auto post_part = [&](const std::string& part, const std::string& body) {
    auto r = testsupport::http_exchange(
        "127.0.0.1", page_port_, testsupport::build_request("POST", job + "/" + part, page_host(),
                                                            {{"X-QB-Mac-Token", token}}, body));
    return r ? r->status : 0;
  };
  ASSERT_EQ(post_part("head", R"({"status":200})"), 200);
  ASSERT_TRUE(client->read_until("\r\n\r\n")) << client->received();
  client->close();
  const auto left = std::chrono::steady_clock::now();
  ASSERT_TRUE(app_->wait_for_output("cut: client closed the connection)", 10s)) << app_->output();
  EXPECT_LT(std::chrono::steady_clock::now() - left, 100ms);
  EXPECT_EQ(post_part("data", "late"), 410);
}

}  // namespace

namespace {

// The app under an open-file limit that leaves too few descriptors to serve once its servers are
// bound: it says so and ends, before it says that anything listens (nothing would be answered).
TEST(SlowClientsTooFewDescriptors, TheAppSaysSoAndEndsBeforeItListens) {
  testsupport::TempDir home("qb-fds");
  testsupport::write_text(home.path() / "web" / "index.html", "<head><!--QB_MAC_META--></head>");
  testsupport::AppProcess app("/usr/bin/prlimit",
                              {{"HOME", home.path().string()},
                               {"QB_MAC_RUNTIME_PORT", std::to_string(testsupport::free_port())},
                               {"QB_MAC_WEB_ROOT", (home.path() / "web").string()}},
                              {"--nofile=64:64", testsupport::app_binary()});
  EXPECT_EQ(app.wait_exit(), std::optional<int>(1)) << app.output();
  const std::string out = app.output();
  EXPECT_NE(out.find("fatal: the open-file limit of 64 leaves room for "), std::string::npos) << out;
  EXPECT_NE(out.find("; at least 16 are needed to serve"), std::string::npos) << out;
  EXPECT_EQ(out.find("listening"), std::string::npos) << out;
  EXPECT_EQ(out.find("serving "), std::string::npos) << out;
}

// The connection cap said at start-up, and the app's threads now.
std::size_t said_cap(const std::string& out) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("WARNING: the open-file limit allows ([0-9]+) connections at once"))) {
    return 0;
  }
  return std::stoul(m[1]);
}
long threads_of(int pid) {
  const std::string status = testsupport::read_text("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("Threads:");
  return at == std::string::npos ? 0 : std::stol(status.substr(at + 8));
}

// Under a limit of 128 a flood of idle connections on each port fills the cap, not the
// descriptors: the page's door still finds who is at the other end of each connection, so the
// page's ping, a key write and a fresh client of the Runtime API are served.
class SlowClientsUnderATightDescriptorLimit : public SlowClients {
 protected:
  void SetUp() override {
    open_files_ = 128;
    SlowClients::SetUp();
  }
};

TEST_F(SlowClientsUnderATightDescriptorLimit, AFloodFillsTheCapNotTheDescriptors) {
  const std::size_t cap = said_cap(app_->output());
  ASSERT_GE(cap, 16u) << app_->output();
  const std::string token = page_token();
  raise_descriptor_limit();
  std::vector<std::unique_ptr<StreamingClient>> idle;
  for (const std::uint16_t port : {runtime_port_, page_port_}) {
    for (std::size_t i = 0; i < cap + 50; ++i) idle.push_back(std::make_unique<StreamingClient>(port, ""));
    ASSERT_TRUE(app_->wait_for_output(fmt_port(port) + ": " + std::to_string(cap) + " connections open"))
        << app_->output();
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_LT(answered_in(page_port_, "/__qb/ping", 200), 2000ms);
    EXPECT_LT(answered_in(runtime_port_, "/healthz", 503), 2000ms);
  }
  const auto r = testsupport::http_exchange(
      "127.0.0.1", page_port_,
      testsupport::build_request("POST", "/__qb/keys", page_host(), {{"X-QB-Mac-Token", token}},
                                 R"({"provider":"openai","value":"sk-test"})"),
      false, 10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->raw;
  EXPECT_TRUE(app_->wait_for_output("keys: openai stored"));
  EXPECT_EQ(app_->output().find("Too many open files"), std::string::npos) << app_->output();
}

// Another local user's flood of busy connections, more than the cap, each pipelining requests
// the Runtime API answers without a key and reading the answers as they come (none ever idle or
// stalled): it crowds out only itself. The owner's fresh clients of the Runtime API and of the
// page are served within a second, and the app's threads stay bounded however many requests the
// flood sends.
class SlowClientsUnderAnotherUsersFlood : public SlowClients {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a client of another user (uid 65534, through setpriv) needs root";
    testsupport::AppProcess probe("/usr/bin/setpriv", {}, {"--reuid=65534", "--regid=65534", "--clear-groups", "true"});
    if (probe.wait_exit() != std::optional<int>(0)) GTEST_SKIP() << "uid 65534 cannot be taken here: " << probe.output();
    open_files_ = 256;
    SlowClients::SetUp();
  }
};

TEST_F(SlowClientsUnderAnotherUsersFlood, ItCrowdsOutOnlyItself) {
  const std::size_t cap = said_cap(app_->output());
  ASSERT_GE(cap, 16u) << app_->output();
  const long idle_threads = threads_of(app_->pid());
  testsupport::AppProcess flood("/usr/bin/setpriv", {},
                                {"--reuid=65534", "--regid=65534", "--clear-groups", QB_READING_FLOOD,
                                 std::to_string(runtime_port_), std::to_string(cap + 100), "OPTIONS", "/v1/models"});
  ASSERT_TRUE(flood.wait_for_output("flooding ")) << flood.output();
  ASSERT_TRUE(app_->wait_for_output(fmt_port(runtime_port_) + ": " + std::to_string(cap) + " connections open"))
      << app_->output();
  const std::string keyed =
      testsupport::build_request("GET", "/v1/models", "x", {{"Authorization", "Bearer " + api_key()}});
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const auto r = testsupport::http_exchange("127.0.0.1", runtime_port_, keyed, false, 30s);
    EXPECT_TRUE(r && r->status == 503 && r->body.find("engine_not_running") != std::string::npos)
        << (r ? r->raw : "no answer");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
    EXPECT_LT(answered_in(page_port_, "/__qb/ping", 200), 1000ms);
    EXPECT_LT(threads_of(app_->pid()), idle_threads + 140) << "threads at idle: " << idle_threads;
  }
}

}  // namespace
