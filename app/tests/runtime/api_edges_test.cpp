// The edges of the Runtime API's answers: HEAD, a page's interim status, answers without a body,
// half-closed requests, clients that leave before the answer, text that is not UTF-8 in the
// log, and the budget of request bodies held at once.
#include <gtest/gtest.h>

#include <future>

#include <fmt/format.h>

#include "bridge_harness.h"
#include "tests/support/eventually.h"
#include "tests/support/http_client.h"

using namespace std::chrono_literals;

namespace app::testing_bridge {
namespace {

std::string keyed(Harness& h, std::string_view method, std::string_view target, std::optional<std::string_view> body = {}) {
  return testsupport::build_request(method, target, "x", {{"Authorization", "Bearer " + h.state->api_key}}, body);
}

// HEAD is answered as GET would be, without the body: the native routes too, before any key
// check where GET needs none; with an engine page, health goes to the page as a HEAD job.
TEST(ApiEdges, HeadIsAnsweredAsGetWouldBeWithoutABody) {
  Harness h;
  struct Case {
    const char* target;
    bool with_key;
    int status;
  } cases[] = {{"/healthz", false, 503}, {"/health", false, 503}, {"/connect", false, 404},
               {"/v1/corvantis/hotspot", true, 200}, {"/v1/corvantis/connect", true, 200}};
  for (const auto& c : cases) {
    const auto get = h.call("GET", c.target, {}, {}, c.with_key);
    const auto head = h.call("HEAD", c.target, {}, {}, c.with_key);
    EXPECT_EQ(get.status, c.status) << c.target;
    EXPECT_EQ(head.status, c.status) << c.target;
    EXPECT_EQ(head.header("Content-Type"), get.header("Content-Type")) << c.target;
    EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size())) << c.target;
    EXPECT_TRUE(head.raw.ends_with("\r\n\r\n")) << c.target << ": no body\n" << head.raw;
  }
  h.page_seen();
  auto page = std::async(std::launch::async, [&h] {
    auto job = h.take_job();
    deliver_part(*h.state, job.id, AnswerPart::head(200, {{"content-type", "application/json"}}));
    deliver_part(*h.state, job.id, AnswerPart::end());
    return job;
  });
  const auto r = h.call("HEAD", "/healthz", {}, {}, false);
  const auto job = page.get();
  EXPECT_EQ(job.method, "HEAD");
  EXPECT_EQ(job.path, "/healthz");
  EXPECT_EQ(r.status, 200);
}

// A request without the key gets its 401 and its connection ends, so a client without the key
// costs one answer for each connection it opens, however many requests it pipelines; answers
// the API gives anyone (a preflight) keep the connection for the next one.
TEST(ApiEdges, AnUnauthorizedRequestEndsItsConnection) {
  Harness h;
  struct Case {
    const char* request;
    int status;
    int answers;
  } cases[] = {{"GET /v1/models HTTP/1.1\r\nHost: x\r\n\r\n", 401, 1},
               {"POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer no\r\nContent-Length: 2\r\n\r\n{}",
                401, 1},
               {"OPTIONS /v1/models HTTP/1.1\r\nHost: x\r\n\r\n", 204, 3}};
  for (const auto& c : cases) {
    testsupport::StreamingClient client(h.api->port(), std::string(c.request) + c.request + c.request);
    for (int i = 0; i < c.answers; ++i) {
      const auto r = client.read_response();
      ASSERT_TRUE(r) << c.request << i;
      EXPECT_EQ(r->status, c.status) << c.request;
      EXPECT_EQ(r->header("Connection").value_or(""), i + 1 == c.answers && c.status == 401 ? "close" : "")
          << c.request;
    }
    if (c.status == 401) EXPECT_TRUE(client.closed_by_peer(10s)) << c.request;
    EXPECT_EQ(client.received(), "") << c.request << ": nothing more";
  }
}

// A page that answers with an interim status (100 to 199) gets its job ended with 502: a client
// would take such a status for the final one.
TEST(ApiEdges, AnInterimStatusFromThePageIsAnEngineErrorOf502) {
  for (const std::uint16_t status : {100, 101, 199}) {
    Harness h;
    h.page_seen();
    auto page = std::async(std::launch::async, [&h, status] {
      auto job = h.take_job();
      deliver_part(*h.state, job.id, AnswerPart::head(status, {{"upgrade", "websocket"}}));
      return job;
    });
    testing::internal::CaptureStderr();
    const auto r = h.call("GET", "/v1/models");
    const auto job = page.get();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, 502) << status;
    EXPECT_EQ(r.body, "{\"error\":{\"code\":\"engine_bad_status\",\"message\":\"Quellbrook's engine sent the interim status " +
                          std::to_string(status) +
                          " as its answer \xE2\x80\x94 send the request again\",\"type\":\"api_error\"}}")
        << status;
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    EXPECT_NE(log.find("runtime: GET /v1/models \xE2\x86\x90 127.0.0.1 \xE2\x86\x92 502 engine_bad_status\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(deliver_part(*h.state, job.id, AnswerPart::end()), Delivery::gone) << "the job is forgotten";
  }
}

// An answer without a body (HEAD, 204, 304) is whole once its head is out: a client that reads
// the head and leaves before the page's end part cuts nothing.
TEST(ApiEdges, AnswersWithoutABodyAreLoggedWholeWhenTheClientLeavesAfterTheHead) {
  struct Case {
    const char* method;
    std::uint16_t status;
  } cases[] = {{"HEAD", 200}, {"GET", 204}, {"GET", 304}};
  for (const auto& c : cases) {
    Harness h;
    h.page_seen();
    testing::internal::CaptureStderr();
    {
      testsupport::StreamingClient client(h.api->port(), keyed(h, c.method, "/v1/models"));
      auto job = h.take_job();
      ASSERT_EQ(deliver_part(*h.state, job.id, AnswerPart::head(c.status, {})), Delivery::delivered);
      ASSERT_TRUE(client.read_until("\r\n\r\n")) << c.method << " " << c.status;
    }
    h.wait_requests_done();
    ASSERT_TRUE(testsupport::eventually([&] { return h.state->request_threads->idle() + 1 >= h.state->request_threads->threads(); }));
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string line = std::string("runtime: ") + c.method + " /v1/models \xE2\x86\x90 127.0.0.1 \xE2\x86\x92 " +
                             std::to_string(c.status) + " (";
    const auto at = log.find(line);
    ASSERT_NE(at, std::string::npos) << log;
    const std::string rest = log.substr(at, log.find('\n', at) - at);
    EXPECT_TRUE(rest.ends_with(" ms, 0 B)")) << rest;
  }
}

// A client that leaves before the page's head ends its job at once and leaves one log line.
TEST(ApiEdges, AClientThatLeavesBeforeTheHeadIsLoggedOnce) {
  Harness h;
  h.page_seen();
  testing::internal::CaptureStderr();
  {
    testsupport::StreamingClient client(h.api->port(), keyed(h, "POST", "/v1/chat/completions?stream=1", "{}"));
    h.take_job();
  }
  h.wait_requests_done();
  const std::string log = testing::internal::GetCapturedStderr();
  const std::string line =
      "runtime: POST /v1/chat/completions \xE2\x86\x90 127.0.0.1 \xE2\x86\x92 no answer (";
  const auto at = log.find(line);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "one line: " << log;
  EXPECT_NE(log.find(" ms, cut: client closed the connection)\n", at), std::string::npos) << log;
}

// A client that sends its request and shuts its sending side gets its whole answer on every
// route: relayed, native and the page's, and the relayed one is logged complete.
TEST(ApiEdges, AHalfClosedRequestIsAnsweredInFullOnEveryRoute) {
  Harness h;
  h.page_seen();
  struct Case {
    const char* name;
    std::uint16_t port;
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"relayed GET", h.api->port(), keyed(h, "GET", "/v1/models"), 200, "pong"},
      {"relayed POST", h.api->port(), keyed(h, "POST", "/v1/chat/completions", R"({"a":1})"), 200, "pong"},
      {"native", h.api->port(), keyed(h, "GET", "/v1/corvantis/hotspot"), 200, ""},
      {"preflight", h.api->port(), testsupport::build_request("OPTIONS", "/v1/models", "x"), 204, ""},
      {"page route", h.page->port(), testsupport::build_request("POST", "/__qb/bridge/ack", "x", {}, "{}"), 200,
       R"({"ok":true})"},
  };
  for (const auto& c : cases) {
    const bool relayed = c.body == "pong";
    std::future<RuntimeJob> page;
    if (relayed) {
      page = std::async(std::launch::async, [&h] {
        auto job = h.take_job();
        deliver_part(*h.state, job.id, AnswerPart::head(200, {{"content-type", "text/plain"}}));
        deliver_part(*h.state, job.id, AnswerPart::chunk("pong"));
        deliver_part(*h.state, job.id, AnswerPart::end());
        return job;
      });
    }
    testing::internal::CaptureStderr();
    testsupport::StreamingClient client(c.port, "");
    ASSERT_TRUE(client.send_and_shut(c.request)) << c.name;
    EXPECT_TRUE(client.closed_by_peer(10s)) << c.name;
    if (relayed) page.get();
    h.wait_requests_done();
    const std::string log = testing::internal::GetCapturedStderr();
    const auto r = testsupport::parse_response(client.received());
    ASSERT_TRUE(r) << c.name << ": " << client.received();
    EXPECT_EQ(r->status, c.status) << c.name;
    if (!c.body.empty()) EXPECT_EQ(r->body, c.body) << c.name;
    if (relayed) {
      EXPECT_TRUE(r->raw.ends_with("pong\r\n0\r\n\r\n")) << c.name << ": " << r->raw;
      EXPECT_NE(log.find("\xE2\x86\x92 200 ("), std::string::npos) << c.name << ": " << log;
      EXPECT_EQ(log.find("cut:"), std::string::npos) << c.name << ": " << log;
    }
  }
}

// Bytes of a request target that are not UTF-8 reach the log as \xNN.
TEST(ApiEdges, ATargetThatIsNotUtf8IsLoggedEscaped) {
  Harness h;
  h.page_seen();
  auto page = std::async(std::launch::async, [&h] {
    auto job = h.take_job();
    deliver_part(*h.state, job.id, AnswerPart::head(200, {}));
    deliver_part(*h.state, job.id, AnswerPart::end());
    return job;
  });
  testing::internal::CaptureStderr();
  const auto r = h.call("GET", "/v1/caf\xE9\xFF?q=\xFE");
  EXPECT_EQ(page.get().path, "/v1/caf\xE9\xFF?q=\xFE") << "the page gets the target as sent";
  h.wait_requests_done();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(log.find("runtime: GET /v1/caf\\xE9\\xFF \xE2\x86\x90 127.0.0.1"), std::string::npos) << log;
}

// The bytes of bodies held at once stay within the budget: a body beyond it waits for room, which
// the page makes by acknowledging the jobs it took, and gets 503 runtime_busy with Retry-After
// when none comes in time.
TEST(ApiEdges, BodiesHeldAtOnceStayWithinTheBudget) {
  Harness h;
  h.state->body_budget = base::ByteBudget(100);
  h.page_seen();
  const std::string sixty(60, 's');
  const auto post = [&](std::string body) {
    return std::async(std::launch::async, [&h, body] { return h.call("POST", "/v1/chat/completions", body); });
  };
  // The first is handed to the page, which holds it without acknowledging it.
  auto first = post(sixty);
  h.wait_pending(1);
  ASSERT_EQ(poll_jobs(*h.state, "page", h.clock->now()).size(), 1u);
  EXPECT_EQ(h.state->body_budget.held(), 60u);
  // The second waits for room and gives up once its wait is over.
  auto refused = post(sixty);
  ASSERT_TRUE(testsupport::eventually([&] {
    h.advance_seen(1s);
    return refused.wait_for(0s) == std::future_status::ready;
  }));
  const auto busy = refused.get();
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(json_of(busy)["error"]["code"], "runtime_busy");
  EXPECT_EQ(busy.header("Retry-After"), "1");
  EXPECT_EQ(h.state->body_budget.held(), 60u);
  // A smaller one fits beside it.
  auto second = post(std::string(40, 'f'));
  h.wait_pending(1);
  EXPECT_EQ(h.state->body_budget.held(), 100u);
  // A body that waits for room goes in once the page has acknowledged what it took: those bodies
  // are the page's now.
  auto third = post(sixty);
  auto taken = poll_jobs(*h.state, "page", h.clock->now());  // the second (and the first again,
  ASSERT_FALSE(taken.empty());                               // when its 10 s have passed)
  std::vector<std::uint64_t> ids;
  {
    std::lock_guard<std::mutex> g(h.state->bridge_lock);
    for (const auto& [id, slot] : h.state->bridge.slots) ids.push_back(id);
  }
  taken.clear();
  ack_bridge_jobs(*h.state, "page", ids);
  const auto pending = h.wait_pending(1);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].body, sixty);
  EXPECT_EQ(h.state->body_budget.held(), 60u);
  for (const auto id : ids) {
    deliver_part(*h.state, id, AnswerPart::head(200, {}));
    deliver_part(*h.state, id, AnswerPart::end());
  }
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(second.get().status, 200);
  forget_job(*h.state, pending[0].id);
  EXPECT_EQ(third.get().status, 503);
}

// A chunked body counts against the budget as the bytes it holds while they come, not as its
// whole limit: uploads that send slowly and hold little leave room for every other body. Eight of
// them once took the whole budget with their first bytes, and a body of 5 bytes waited for room
// and got 503.
TEST(ApiEdges, SlowChunkedUploadsLeaveRoomForOtherBodies) {
  Harness h;
  h.page_seen();
  std::vector<std::unique_ptr<testsupport::StreamingClient>> uploads;
  for (int i = 0; i < 8; ++i) {
    const auto before = h.state->body_budget.held();
    uploads.push_back(std::make_unique<testsupport::StreamingClient>(
        h.api->port(), "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + h.state->api_key +
                           "\r\nTransfer-Encoding: chunked\r\n\r\nc8\r\n" + std::string(200, 'u') + "\r\n"));
    ASSERT_TRUE(testsupport::eventually([&] { return h.state->body_budget.held() > before; })) << "upload " << i;
  }
  EXPECT_LE(h.state->body_budget.held(), 8u << 20) << "eight uploads of 200 bytes";
  auto small = std::async(std::launch::async, [&h] { return h.call("POST", "/v1/chat/completions", "hello"); });
  const auto pending = h.wait_pending(1);
  if (pending.empty()) h.advance_seen(1h);  // ends its wait for room
  ASSERT_EQ(pending.size(), 1u) << "the small body waited for room";
  EXPECT_EQ(pending[0].body, "hello");
  deliver_part(*h.state, pending[0].id, AnswerPart::head(200, {}));
  deliver_part(*h.state, pending[0].id, AnswerPart::end());
  EXPECT_EQ(small.get().status, 200);
  uploads.clear();
  h.wait_requests_done();
}

// A body counts against the budget as the buffer that holds it, not only as its length: a
// chunked body, whose length is not known before it is in, most of all.
TEST(ApiEdges, EachBodyCountsAsTheBufferItIsHeldIn) {
  constexpr std::size_t kLimit = 32u << 20;  // the largest job body
  struct Case {
    const char* name;
    std::size_t size;
    bool chunked;
  } cases[] = {
      {"length-framed", 60'000, false},
      {"small chunked", 60, true},
      {"chunked, over half the limit", 20u << 20, true},
      {"chunked, the whole limit", kLimit, true},
  };
  for (const auto& c : cases) {
    Harness h;
    h.page_seen();
    const std::string body(c.size, 'c');
    std::string request = "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                          h.state->api_key + "\r\n";
    if (c.chunked) {
      request += "Transfer-Encoding: chunked\r\n\r\n";
      constexpr std::size_t kChunk = 1u << 20;
      for (std::size_t at = 0; at < body.size(); at += kChunk) {
        const std::string chunk = body.substr(at, kChunk);
        request += fmt::format("{:x}\r\n", chunk.size()) + chunk + "\r\n";
      }
      request += "0\r\n\r\n";
    } else {
      request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    testsupport::StreamingClient client(h.api->port(), request);
    const auto pending = h.wait_pending(1);
    ASSERT_EQ(pending.size(), 1u) << c.name;
    const std::string& held = pending[0].body.str();
    EXPECT_TRUE(held == body) << c.name;
    EXPECT_EQ(h.state->body_budget.held(), held.capacity()) << c.name;
    EXPECT_LE(held.capacity(), std::min(kLimit, 2 * held.size())) << c.name;
    const auto id = pending[0].id;
    deliver_part(*h.state, id, AnswerPart::head(200, {}));
    deliver_part(*h.state, id, AnswerPart::end());
    EXPECT_TRUE(client.closed_by_peer()) << c.name;
    h.wait_requests_done();
  }
}

}  // namespace
}  // namespace app::testing_bridge
