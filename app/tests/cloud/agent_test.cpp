/*
 * Tests the agent that carries cloud calls to the providers: its settings, start-up, certificate
 * checks, proxy handling and time-outs. Most tests send a request through the relay of
 * RelayFixture to a fake provider on this machine, then check the client's answer, the log line or
 * what the provider saw. The stall tests run the relay on its own thread while the test's thread
 * moves a fake clock. Their handlers wait on a latch, which must be released before the fake
 * provider is destroyed, because its destructor joins the handler threads.
 */
#include "app/src/cloud/cloud_agent.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <latch>

#include "app/tests/cloud/relay_fixture.h"
#include "base/sync/clock.h"

namespace app {
namespace {

using base::http::RawWriter;
using cloudtest::http_answer;
using cloudtest::Seen;
using namespace std::chrono_literals;

TEST(CloudAgentSettings, TheProductAgentUsesTheAppsSettingsAndTheTablesHosts) {
  const auto agent = build_cloud_agent(platform::system_env());
  const CloudAgentBuilder& s = agent->settings();
  EXPECT_EQ(s.user_agent, "Quellbrook-M1-M4/0.92.7");
  EXPECT_EQ(s.connect_timeout, 20s);
  EXPECT_EQ(s.read_timeout, 600s);
  EXPECT_EQ(s.write_timeout, 120s);
  EXPECT_FALSE(s.follow_redirects);
  EXPECT_FALSE(s.proxy_from_environment);
  for (const auto& p : CLOUD_PROVIDERS) EXPECT_EQ(agent->base_url(p), p.base_url) << p.id;

  // Starts from a foreign user agent to show that the app's own replaces it and is not merely a
  // default.
  CloudAgentBuilder builder;
  builder.user_agent = "libcurl/7";
  apply_app_user_agent(builder);
  EXPECT_EQ(builder.user_agent, "Quellbrook-M1-M4/0.92.7");
}

TEST(CloudStartUp, OpensTheStoreInTheHomeFolderAndBuildsTheProductAgent) {
  testsupport::TempDir home("qb-home");
  const char* old_home = std::getenv("HOME");
  // Copied, because the setenv call below may invalidate the pointer that getenv returned.
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", home.path().c_str(), 1);
  ::testing::internal::CaptureStderr();
  const auto ctx = start_cloud_context(platform::system_env());
  const std::string log = ::testing::internal::GetCapturedStderr();
  // HOME is restored before the checks, so a failing one cannot leave it changed. A variable that
  // was unset is unset again, not set to an empty string.
  if (old_home) ::setenv("HOME", saved.c_str(), 1); else ::unsetenv("HOME");

  const auto state = home.path() / "Library" / "Application Support" / "com.corvantis.quellbrook-m1-m4";
  EXPECT_FALSE(ctx->key_store_error);
  EXPECT_TRUE(std::filesystem::exists(state / "secret.key"));
  // The home folder is new, so the store holds no keys yet.
  EXPECT_NE(log.find("cloud: key store " + state.string() + " · keys for: none yet"), std::string::npos) << log;
  EXPECT_EQ(ctx->agent->settings().user_agent, "Quellbrook-M1-M4/0.92.7");
  EXPECT_EQ(ctx->in_flight.load(), 0u);
  // A write must succeed even though HOME points elsewhere by now.
  EXPECT_TRUE(key_store_set(*ctx->key_store, "openai", "sk-1"));
}

class CloudAgentTest : public cloudtest::RelayFixture {};

TEST_F(CloudAgentTest, TalksTlsToAProviderWhoseCertificateItTrustsAndRefusesOneItDoesNot) {
  testsupport::TempDir pki_dir("qb-pki");
  const auto pki = cloudtest::TestPki::make(pki_dir.path());
  // The later lines dereference `pki`, so the test has to stop here if the certificates are
  // missing.
  ASSERT_TRUE(pki) << "openssl could not make the test certificates";
  cloudtest::TlsFakeProvider tls(*pki, http_answer(200, "OK", {{"Content-Type", "application/json"}}, "{\"tls\":true}"));
  ASSERT_TRUE(tls.ok());

  CloudAgentOverrides trusted;
  // Only this provider is sent to the TLS fake, and only the test's own authority vouches for its
  // certificate.
  trusted.base_urls["anthropic"] = tls.url();
  trusted.ca_file = pki->ca_pem;
  make_context(trusted);
  const auto page = call("GET", "/__qb/cloud/anthropic/v1/models");
  EXPECT_EQ(page.response.status, 200);
  EXPECT_EQ(page.response.body, "{\"tls\":true}");
  // Must hold before heads()[0] is read.
  ASSERT_EQ(tls.heads().size(), 1u);
  EXPECT_TRUE(tls.heads()[0].starts_with("GET /v1/models HTTP/1.1\r\n")) << tls.heads()[0];
  // The line breaks on both sides make this match a whole header line, not part of a longer one.
  EXPECT_NE(tls.heads()[0].find("\r\nx-api-key: k-anthropic\r\n"), std::string::npos) << tls.heads()[0];

  // Without the test's authority the system's roots are used, and they do not know this one.
  make_context(CloudAgentOverrides{{{"anthropic", tls.url()}}, std::nullopt, std::nullopt});
  const auto refused = call("GET", "/__qb/cloud/anthropic/v1/models");
  EXPECT_EQ(refused.response.status, 502);
  EXPECT_NE(refused.response.body.find("Anthropic could not be reached from this Mac: "), std::string::npos)
      << refused.response.body;
  EXPECT_NE(refused.response.body.find("certificate"), std::string::npos) << refused.response.body;
  // Still the one request from the first half: the fake records a head only after a completed
  // handshake, so the refused call sent no request and no key.
  EXPECT_EQ(tls.heads().size(), 1u);
}

TEST_F(CloudAgentTest, AConnectionThatNeverGetsGoingEndsAtTheConnectTimeOut) {
  testsupport::TempDir pki_dir("qb-pki");
  const auto pki = cloudtest::TestPki::make(pki_dir.path());
  ASSERT_TRUE(pki);
  // The fake accepts the TCP connection but never answers the handshake, so the connect time-out
  // has to cover TLS as well.
  cloudtest::TlsFakeProvider silent(*pki, "", /*stall=*/true);
  CloudAgentOverrides o;
  o.base_urls["openai"] = silent.url();
  o.ca_file = pki->ca_pem;
  o.connect_timeout = 300ms;
  make_context(o);
  const auto started = std::chrono::steady_clock::now();
  const auto page = call("GET", "/__qb/cloud/openai/v1/models");
  EXPECT_EQ(page.response.status, 502);
  // The bound lies between the 300 ms set here and the agent's usual 20 s, so it also shows that
  // the override is in force. It is generous to allow for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_NE(page.log.find("cloud: GET openai/v1/models → unreachable ("), std::string::npos) << page.log;
}

// Sets proxy variables for the length of a test.
class ProxyEnvironment {
 public:
  // Changes the environment of the whole process and keeps the old values for the destructor.
  explicit ProxyEnvironment(const std::string& url) {
    for (const char* name : kNames) {
      if (const char* old = std::getenv(name)) saved_.emplace_back(name, old);
      ::setenv(name, url.c_str(), 1);
    }
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
      if (const char* old = std::getenv(name)) saved_.emplace_back(name, old);
      ::unsetenv(name);
    }
  }
  ~ProxyEnvironment() {
    // Everything is unset first and the saved values put back after, so a name that did not exist
    // before does not exist afterwards.
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy", "ALL_PROXY"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(CloudAgentTest, IgnoresTheProxyVariablesOfTheEnvironment) {
  cloudtest::FakeProvider proxy;
  ProxyEnvironment env(proxy.url());
  // Built after the variables are set, so that the agent has the chance to pick them up.
  make_context({});
  EXPECT_EQ(call("GET", "/__qb/cloud/openai/v1/models").response.status, 200);
  EXPECT_EQ(fake_.seen().size(), 1u);
  EXPECT_TRUE(proxy.seen().empty());

  // The same call with an agent that reads the environment goes to the proxy: the variables work.
  CloudAgentBuilder reads_env = build_cloud_agent(platform::system_env())->settings();
  reads_env.proxy_from_environment = true;
  CloudAgentOverrides o;
  for (const auto& p : CLOUD_PROVIDERS) o.base_urls[std::string(p.id)] = fake_.url();
  // Swaps only the agent inside the existing context; every provider still points at `fake_`, so
  // the proxy setting is what changes the route.
  ctx_->agent = std::make_shared<CloudAgent>(reads_env, o, base::real_clock());
  call("GET", "/__qb/cloud/openai/v1/models");
  ASSERT_EQ(proxy.seen().size(), 1u);
  // A plain HTTP request to a proxy names the full URL as its target, where a direct one has only
  // the path.
  EXPECT_EQ(proxy.seen()[0].target, fake_.url() + "/v1/models");
}

// The stall time-outs run on the agent's clock: a fake clock is moved past them while the
// provider says nothing, and the call must end.
class CloudAgentStalls : public cloudtest::RelayFixture {
 protected:
  void SetUp() override {
    // Passing `env_` puts the agent on the fake clock that the tests move.
    make_context({}, env_);
  }
  // Moves the clock by `step` every 20 ms of real time until `done` (at most 10 s).
  void advance_until(const std::atomic<bool>& done, std::chrono::seconds step) {
    // 500 rounds of 20 ms make the 10 s. One jump would not do: it could come before the agent has
    // begun to wait, and the deadline would then be counted from the later time.
    for (int i = 0; i < 500 && !done; ++i) {
      clock_->advance(step);
      std::this_thread::sleep_for(20ms);
    }
  }
  // Sends `text` through the relay to a provider that stalls, moving the clock by `step` until the
  // relay gives up; the client's answer and the relay's log line.
  std::pair<std::optional<testsupport::RawResponse>, std::string> relay_to_stalled_provider(
      const std::string& text, std::chrono::seconds step) {
    std::atomic<bool> done{false};
    std::optional<testsupport::RawResponse> response;
    // Needs its own thread, because the exchange returns only once the relay has answered.
    std::thread client([&] { response = testsupport::http_exchange("127.0.0.1", page_->port(), text); });
    std::string log;
    std::thread relay([&] {
      log = relay_next();
      // Set after `log` is written; the log itself is read only after the join.
      done = true;
    });
    // The clock stands still until the request has arrived, so the time-out falls in the stall and
    // not in the connection set-up. This is an EXPECT because both threads must be joined even
    // when it fails.
    EXPECT_TRUE(fake_.wait_for_requests(1));
    advance_until(done, step);
    relay.join();
    client.join();
    return {std::move(response), std::move(log)};
  }
  platform::FakeEnv env_;
  // Initialised from `env_`, so it must be declared after it.
  std::shared_ptr<base::FakeClock> clock_ = env_.fake_clock;
};

TEST_F(CloudAgentStalls, AProviderSilentBeforeItsHeadIsUnreachableAfterTheReadTimeOut) {
  auto release = std::make_shared<std::latch>(1);  // outlives the fake's threads
  fake_.set_handler([release](const Seen&, RawWriter&) { release->wait(); });
  // One step of 601 s is just past the read time-out of 600 s.
  auto [response, log] = relay_to_stalled_provider(request_text("GET", "/__qb/cloud/openai/v1/models"), 601s);
  // Released before the assertions: an ASSERT that returned early would leave the handler waiting
  // and the fake's destructor stuck in its join.
  release->count_down();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 502);
  EXPECT_NE(response->body.find("OpenAI could not be reached from this Mac: read timed out"), std::string::npos)
      << response->body;
  EXPECT_NE(log.find("→ unreachable (read timed out"), std::string::npos) << log;
}

TEST_F(CloudAgentStalls, AProviderSilentInItsBodyIsCutAfterTheReadTimeOut) {
  auto release = std::make_shared<std::latch>(1);  // outlives the fake's threads
  fake_.set_handler([release](const Seen&, RawWriter& w) {
    // Sends one complete chunk but not the zero chunk that ends the body, so the relay has to
    // expect more.
    w.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
    w.flush();
    release->wait();
  });
  cloudtest::StreamingClient client(page_->port(), request_text("GET", "/__qb/cloud/openai/v1/models"));
  std::atomic<bool> done{false};
  std::string log;
  std::thread relay([&] {
    log = relay_next();
    done = true;
  });
  // The head and the first chunk must have reached the client before the clock moves, so that the
  // cut falls in the body.
  ASSERT_TRUE(client.read_until("5\r\nhello\r\n"));
  advance_until(done, 601s);
  relay.join();
  release->count_down();
  client.read_to_end();
  // The 200 has already been sent and cannot become a 502. The relay still closes the chunked body
  // properly, so the cut shows in the log line below.
  EXPECT_TRUE(client.received().ends_with("5\r\nhello\r\n0\r\n\r\n")) << client.received();
  EXPECT_NE(log.find("cloud: openai/v1/models stream cut: read timed out"), std::string::npos) << log;
}

TEST_F(CloudAgentStalls, AProviderThatStopsReadingTheRequestIsUnreachableAfterTheWriteTimeOut) {
  auto release = std::make_shared<std::latch>(1);  // outlives the fake's threads
  // The fake takes only the head, so the unread body fills the socket buffers and blocks the
  // agent's write.
  fake_.set_handler([release](const Seen&, RawWriter&) { release->wait(); }, /*read_body=*/false);
  const std::string body(24u << 20, 'w');  // more than the socket buffers between us hold
  // A step of 121 s passes the write time-out of 120 s but not the read time-out of 600 s, so the
  // write must be the one to end the call.
  auto [response, log] =
      relay_to_stalled_provider(request_text("POST", "/__qb/cloud/openai/v1/files", {}, body), 121s);
  release->count_down();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 502);
  EXPECT_NE(response->body.find("could not be reached from this Mac: write timed out"), std::string::npos)
      << response->body;
}

}  // namespace
}  // namespace app
