// A Runtime API call travelling end to end: client → Runtime API → job → fixture engine page (in
// Node, over the page API) → answer → client, checked with a real OpenAI client and with curl.
#include <future>
#include <thread>

#include "bridge_e2e.h"

using namespace std::chrono_literals;

namespace bridge_e2e {
namespace {

// GoogleTest builds a new fixture object for each test, so every test here has its own app
// process, temporary HOME and ports.
class Relay : public BridgeE2E {};

TEST_F(Relay, OpenAiClientListsModelsAndStreamsAChatIntact) {
  start_app();
  auto page = start_page();
  // The dash and the accented letters take several bytes each in UTF-8, so the comparisons below
  // also show that no character is damaged on the way.
  const std::string prompt = "Reply with exactly these two words: QUELLBROOK OK \xE2\x80\x94 \xC3\xA9t\xC3\xA9";
  auto out = base::run_and_wait(
      {"node", kNodeDir + "/openai_client.mjs", api("/v1"), key(), prompt});
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_EQ(out->status, 0) << out->out << out->err;
  const auto seen = json::parse(out->out);
  EXPECT_EQ(seen["models"], json::parse(R"(["corvantis/auto","corvantis/fast","corvantis/deep","corvantis/cheap",
                                             "corvantis/local","corvantis/fusion"])"));
  EXPECT_EQ(seen["text"], prompt) << "the streamed reply arrives whole, word by word";
  // The prompt has ten words separated by spaces, counting the dash as one, so a reply streamed
  // word by word needs at least ten chunks.
  EXPECT_GE(seen["chunks"].get<int>(), 10);
  EXPECT_EQ(seen["finish_reason"], "stop");
  EXPECT_EQ(seen["non_streamed"], prompt);
  // The log is waited for rather than read once, as the line may show up after the client has its
  // answer.
  EXPECT_TRUE(app_->wait_for_output("runtime: POST /v1/chat/completions \xE2\x86\x90 127.0.0.1 \xE2\x86\x92 200 ("));

  // A wrong key never reaches the page.
  auto wrong = base::run_and_wait({"node", kNodeDir + "/openai_client.mjs", api("/v1"), "wrong", "x"});
  ASSERT_TRUE(wrong.ok());
  // run_and_wait succeeds because the client did run; the refusal shows in its exit status and in
  // the 401 it prints.
  EXPECT_EQ(wrong->status, 1);
  EXPECT_NE(wrong->out.find("401"), std::string::npos) << wrong->out;
}

TEST_F(Relay, RelayedHeadIsFilteredAndTheRequestReachesThePageWithoutCredentials) {
  start_app();
  auto page = start_page();
  auto r = curl(with_key({"-H", "Origin: http://tool.local", api("/fixture/status/201")}));
  EXPECT_TRUE(r.raw.starts_with("HTTP/1.1 201 Created\r\n")) << r.raw;
  EXPECT_EQ(r.header_count("Set-Cookie"), 0) << r.raw;
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "http://tool.local") << "the page's own CORS value is dropped";
  EXPECT_EQ(r.header_count("Access-Control-Allow-Origin"), 1);
  EXPECT_EQ(r.header("Vary"), "Origin");
  // rfind with position 0 can match only at the start, so this is a prefix test; a missing header
  // becomes an empty string and fails it.
  EXPECT_EQ(r.header("X-Corvantis-Request-Id").value_or("").rfind("fixture-", 0), 0u);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("X-Fixture"), "yes");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(r.header("Content-Length")) << "the page's length is not relayed";
  // curl runs with --raw, so the chunk framing is still in its output and parse_response has to
  // take it off for this to match.
  EXPECT_EQ(r.body, "status 201");

  // What the page was handed: no cookie, no key, no host.
  auto echo = curl(with_key({"-H", "Cookie: session=1", "-H", "Host: elsewhere.example", "-H", "X-Custom: v",
                             "-H", "Proxy-Authorization: p", "--data-binary", "hello body", api("/fixture/echo?q=1")}));
  ASSERT_EQ(echo.status, 200) << echo.raw;
  const auto job = json::parse(echo.body);
  // No method was given to curl: --data-binary is what turns the request into a POST.
  EXPECT_EQ(job["method"], "POST");
  EXPECT_EQ(job["path"], "/fixture/echo?q=1");
  EXPECT_EQ(job["body"], "hello body");
  EXPECT_EQ(job["remote"], "loopback");
  bool custom = false;
  for (const auto& h : job["headers"]) {
    const std::string name = h[0];
    EXPECT_TRUE(name != "cookie" && name != "authorization" && name != "host" && name != "proxy-authorization")
        << echo.body;
    // X-Custom is sent in mixed case and looked for in lower case. The page is thus expected to
    // get lower-case names, which the exact comparisons above rely on too.
    custom = custom || (name == "x-custom" && h[1] == "v");
  }
  EXPECT_TRUE(custom) << echo.body;
}

TEST_F(Relay, HeadUnusualStatusesAndTheBodyLimit) {
  start_app();
  auto page = start_page();
  // The final true tells the parser that this answers a HEAD request.
  auto head = curl(with_key({"-I", api("/fixture/status/200")}), true);
  EXPECT_TRUE(head.raw.starts_with("HTTP/1.1 200 OK\r\n")) << head.raw;
  EXPECT_EQ(head.header("Content-Length"), "0");
  EXPECT_FALSE(head.header("Transfer-Encoding"));
  EXPECT_TRUE(head.raw.ends_with("\r\n\r\n")) << head.raw;

  for (const auto& [status, line] : std::vector<std::pair<int, std::string>>{
           {405, "HTTP/1.1 405 Status"}, {418, "HTTP/1.1 418 Status"}, {529, "HTTP/1.1 529 Overloaded"},
           {503, "HTTP/1.1 503 Service Unavailable"}}) {
    auto r = curl(with_key({api("/fixture/status/" + std::to_string(status))}));
    // The line feed is part of the match, so the whole reason phrase counts: 405 and 418 must
    // carry the plain word Status, while 529 and 503 have phrases of their own.
    EXPECT_TRUE(r.raw.starts_with(line + "\r\n")) << r.raw;
    EXPECT_EQ(r.body, "status " + std::to_string(status));
  }

  const auto body = home_.path() / "body.bin";
  // The limit is inclusive: 32 * 1024 * 1024 = 33554432 bytes pass, and one byte more gets 413.
  // The body goes through a file that curl reads with @, as it is too large for a command-line
  // argument.
  testsupport::write_text(body, std::string(32 * 1024 * 1024, 'b'));
  auto exact = curl(with_key({"--data-binary", "@" + body.string(), api("/fixture/echo")}));
  // Only the first 300 characters are printed on failure, since the echoed answer can be huge.
  ASSERT_EQ(exact.status, 200) << exact.raw.substr(0, 300);
  EXPECT_EQ(json::parse(exact.body)["body_bytes"], 32 * 1024 * 1024);
  testsupport::write_text(body, std::string(32 * 1024 * 1024 + 1, 'b'));
  auto over = curl(with_key({"--data-binary", "@" + body.string(), api("/fixture/echo")}));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body,
            R"({"error":{"code":"request_too_large","message":"the request body is over 32 MB","type":"invalid_request_error"}})");
}

TEST_F(Relay, PageReloadEndsAcknowledgedJobsAndSixtyFourInFlightIsTheLimit) {
  start_app();
  auto page = start_page();
  // 64 held jobs fill the Runtime.
  std::vector<std::future<RawResponse>> held;
  // Each curl blocks until its job ends, so each needs a thread of its own. If the test stops
  // early, the futures' destructors wait for the curls, which give up after their 60 second limit.
  for (int i = 0; i < 64; ++i)
    held.push_back(std::async(std::launch::async, [this] { return curl(with_key({api("/fixture/hold")})); }));
  // All 64 jobs must be held before the next call; otherwise that call could still find a free
  // place and not be refused.
  ASSERT_TRUE(wait_for_count(*page, "fixture page: holding job", 64)) << page->output();
  auto busy = curl(with_key({api("/v1/models")}));
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(json::parse(busy.body)["error"]["code"], "runtime_busy");

  // A new page load: every job the old page acknowledged ends, and the Runtime takes jobs again.
  page->kill();
  // start_page returns after the new page polls and health checks succeed, so the last request of
  // this test finds a working page.
  auto reloaded = start_page();
  for (auto& f : held) {
    auto r = f.get();
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(json::parse(r.body.empty() ? "{}" : r.body)["error"]["code"], "engine_reloaded") << r.raw;
  }
  // The count is 64, not 65: the call refused as busy never became a job in flight.
  EXPECT_TRUE(app_->wait_for_output("runtime: the page reloaded \xE2\x80\x94 64 request(s) in flight on the old page ended"))
      << app_->output();
  EXPECT_EQ(curl(with_key({api("/v1/models")})).status, 200);
}

TEST_F(Relay, JobTakenWithoutAcknowledgementIsHandedOutAgain) {
  start_app();
  auto page = start_page();
  const auto started = std::chrono::steady_clock::now();
  auto r = curl(with_key({api("/fixture/noack")}));
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body, R"({"handed_out_again":true})");
  // Only a lower bound is checked: the job must stay with the page for at least 10 seconds before
  // it is handed out again. The upper bound is curl's 60 second limit. steady_clock keeps changes
  // of the system time out of the measurement.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(app_->wait_for_output("was not acked by the page \xE2\x80\x94 queued again")) << app_->output();
}

TEST_F(Relay, BridgeRoutesAnswerTheirOwnErrors) {
  start_app();
  // No engine page is started here; the test plays the page itself through page_call. Ids 7 and
  // 999 belong to no job, so the cases show which check answers first: a wrong method gives 405
  // and an unknown part 404, and only a well-formed call gets as far as 410.
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"POST", "/__qb/bridge/next", 404, R"({"error":"no such request"})"},
      {"GET", "/__qb/bridge/7/end", 405, R"({"error":"method"})"},
      {"POST", "/__qb/bridge/7", 404, R"({"error":"no such part"})"},
      {"POST", "/__qb/bridge/999/end", 410, R"({"gone":true})"},
      {"POST", "/__qb/bridge/999/head", 410, R"({"gone":true})"},
      {"GET", "/__qb/runtime/check", 404, R"({"error":"no such route"})"},
  };
  for (const auto& c : cases) {
    // page_call adds the page token, so these answers come from the routes themselves and not from
    // the token check.
    auto r = page_call(c.method, c.target, std::string_view(c.method) == "POST" ? std::optional<std::string>("{}")
                                                                               : std::nullopt);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }
  // The bridge answers the app's own page only.
  auto stranger = testsupport::http_exchange(
      "127.0.0.1", page_port_,
      testsupport::build_request("GET", "/__qb/bridge/next", "127.0.0.1:" + std::to_string(page_port_)));
  ASSERT_TRUE(stranger);
  // This request differs from page_call's in lacking the token header, and that alone must bring
  // the 403.
  EXPECT_EQ(stranger->status, 403);
}

}  // namespace
}  // namespace bridge_e2e
