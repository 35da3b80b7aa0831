// A Runtime API request relayed through the queue: what the page receives, what the client gets
// back byte for byte, the waits for the head, and the log line.
#include <gtest/gtest.h>

#include <future>

#include "bridge_harness.h"
#include "tests/support/http_client.h"
#include "tests/support/eventually.h"

using namespace std::chrono_literals;

namespace app::testing_bridge {
namespace {

// Answers the next job with `parts` (as the page would post them) on a thread.
std::future<RuntimeJob> answer_next(Harness& h, std::vector<AnswerPart> parts) {
  // The lambda owns the parts and is mutable so that it can move them out one by one. It holds `h`
  // by reference: declare the future after the harness, because a future from `std::async` waits
  // for its thread when destroyed.
  return std::async(std::launch::async, [&h, parts = std::move(parts)]() mutable {
    auto job = h.take_job();
    // The results are ignored on purpose: some tests post parts that the relay no longer wants,
    // and the job may be over by then.
    for (auto& p : parts) deliver_part(*h.state, job.id, std::move(p));
    return job;
  });
}

TEST(JobRelay, StreamsTheAnswerWithAFilteredHeadAndLogsTheRequest) {
  Harness h;
  h.page_seen();
  // Of these eleven headers only the content type and the request id reach the client. The others
  // are cookies, headers the relay writes itself, a name with a colon in it, and a value whose
  // line break would add a header line.
  auto page = answer_next(h, {AnswerPart::head(200, {{"Content-Type", "text/event-stream"},
                                                     {"x-corvantis-request-id", "r1"},
                                                     {"Set-Cookie", "a=b"},
                                                     {"SET-COOKIE", "c=d"},
                                                     {"Access-Control-Allow-Origin", "https://evil"},
                                                     {"vary", "x"},
                                                     {"Content-Length", "99"},
                                                     {"Transfer-Encoding", "gzip"},
                                                     {"Connection", "keep-alive"},
                                                     {"x-bad:name", "1"},
                                                     {"x-split", "a\r\nInjected: yes"}}),
                              AnswerPart::chunk("data: one\n\n"), AnswerPart::chunk(""),
                              AnswerPart::chunk("data: [DONE]\n\n"), AnswerPart::end()});
  testing::internal::CaptureStderr();
  auto r = h.call("POST", "/v1/chat/completions?stream=1", R"({"messages":[]})",
                  {{"Cookie", "s=1"}, {"Origin", "http://app.local"}, {"X-Custom", "v"}, {"Proxy-Authorization", "p"}});
  auto job = page.get();
  // The client can have its whole answer before the request's thread has logged it, so the log is
  // read only after the request is done.
  h.wait_requests_done();
  const std::string log = testing::internal::GetCapturedStderr();

  // What the page saw.
  EXPECT_EQ(job.method, "POST");
  EXPECT_EQ(job.path, "/v1/chat/completions?stream=1");
  EXPECT_EQ(job.body, R"({"messages":[]})");
  EXPECT_EQ(job.remote, "loopback");
  // Header names reach the page in lower case, as `X-Custom` does below, so comparing with
  // lower-case names is enough.
  for (const auto& [name, value] : job.headers) {
    for (const char* never : {"cookie", "authorization", "host", "proxy-authorization", "content-length", "connection"})
      EXPECT_NE(name, never);
  }
  EXPECT_NE(std::find(job.headers.begin(), job.headers.end(), base::http::Header{"x-custom", "v"}),
            job.headers.end());

  // What the client got.
  EXPECT_EQ(r.raw.substr(0, r.raw.find("\r\n\r\n") + 4),
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: text/event-stream\r\n"
            "x-corvantis-request-id: r1\r\n"
            "Access-Control-Allow-Origin: http://app.local\r\n"
            "Vary: Origin\r\n"
            "Access-Control-Expose-Headers: content-type, content-disposition, x-corvantis-request-id\r\n"
            "Cache-Control: no-store\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Connection: close\r\n"
            "Transfer-Encoding: chunked\r\n\r\n");
  // The empty part must leave no trace. In chunked framing a chunk of length zero ends the body,
  // so writing it out would cut the answer after the first event.
  EXPECT_EQ(r.body, "data: one\n\ndata: [DONE]\n\n");
  EXPECT_TRUE(r.raw.ends_with("\r\n0\r\n\r\n")) << r.raw;
  // The logged path stops before the query string, although the page received the path with it.
  EXPECT_NE(log.find("runtime: POST /v1/chat/completions \xE2\x86\x90 127.0.0.1 \xE2\x86\x92 200 ("), std::string::npos)
      << log;
  // 11 and 14 bytes make 25: the count is of body bytes, without the chunk framing.
  EXPECT_NE(log.find(" ms, 25 B)\n"), std::string::npos) << log;
}

TEST(JobRelay, AnswersWithoutBodyCarryContentLengthZeroWhateverThePageSends) {
  struct Case {
    const char* method;
    std::uint16_t status;
    const char* status_line;
  } cases[] = {
      {"HEAD", 200, "HTTP/1.1 200 OK"},
      {"GET", 204, "HTTP/1.1 204 No Content"},
      {"GET", 304, "HTTP/1.1 304 Status"},
  };
  // The page sends the same head, chunk and end in each row. Either the method (HEAD) or the
  // status (204, 304) rules the body out, so the chunk has to be dropped.
  for (const auto& c : cases) {
    Harness h;
    h.page_seen();
    auto page = answer_next(h, {AnswerPart::head(c.status, {{"x-a", "1"}}), AnswerPart::chunk("ignored"), AnswerPart::end()});
    auto r = h.call(c.method, "/v1/models");
    page.get();
    EXPECT_TRUE(r.raw.starts_with(std::string(c.status_line) + "\r\n")) << c.method << " " << r.raw;
    EXPECT_EQ(r.header("Content-Length"), "0") << c.method;
    EXPECT_EQ(r.header("x-a"), "1");
    EXPECT_FALSE(r.header("Transfer-Encoding"));
    // The bytes end with the blank line after the head, so neither the page's text nor a closing
    // chunk follows it.
    EXPECT_TRUE(r.raw.ends_with("\r\n\r\n")) << "nothing after the head: " << r.raw;
  }
}

TEST(JobRelay, StatusLineUsesTheAppsOwnReasonPhrases) {
  struct Case {
    std::uint16_t status;
    const char* line;
  } cases[] = {{405, "HTTP/1.1 405 Status"}, {418, "HTTP/1.1 418 Status"}, {529, "HTTP/1.1 529 Overloaded"},
               {201, "HTTP/1.1 201 Created"}, {599, "HTTP/1.1 599 Status"}};
  // 201 and 529 have phrases of their own, while 405, 418 and 599 fall back to the word "Status".
  // The body is relayed the same way whatever the status is.
  for (const auto& c : cases) {
    Harness h;
    h.page_seen();
    auto page = answer_next(h, {AnswerPart::head(c.status, {}), AnswerPart::chunk("x"), AnswerPart::end()});
    auto r = h.call("GET", "/v1/models");
    page.get();
    EXPECT_TRUE(r.raw.starts_with(std::string(c.line) + "\r\n")) << r.raw;
    EXPECT_EQ(r.body, "x");
  }
}

TEST(JobRelay, PartsBeforeTheHeadAreLost) {
  Harness h;
  h.page_seen();
  // The chunk and even the end part before the head are dropped without ending the job. After the
  // 202 head, the second head with 500 changes nothing, and the last end part finishes the answer.
  auto page = answer_next(h, {AnswerPart::chunk("early"), AnswerPart::end(), AnswerPart::head(202, {}),
                              AnswerPart::chunk("late"), AnswerPart::head(500, {}), AnswerPart::end()});
  auto r = h.call("GET", "/v1/models");
  page.get();
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "late");
}

TEST(JobRelay, BodyOfExactly32MiBIsQueuedAndOneByteMoreIsRefused) {
  Harness h;
  h.page_seen();
  // 32 * 1024 * 1024 is 33,554,432 bytes, the largest body that is let through. The `push_back`
  // below makes it 33,554,433.
  std::string body(32 * 1024 * 1024, 'b');
  auto page = answer_next(h, {AnswerPart::head(200, {}), AnswerPart::end()});
  EXPECT_EQ(h.call("POST", "/v1/x", body).status, 200);
  EXPECT_EQ(page.get().body.size(), body.size());

  body.push_back('!');
  auto r = h.call("POST", "/v1/x", body);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, R"({"error":{"code":"request_too_large","message":"the request body is over 32 MB","type":"invalid_request_error"}})");
  // The first request took id 1, so 2 is the id this one would have had if it had been queued.
  EXPECT_FALSE(job_is_pending(*h.state, 2));
  h.wait_requests_done();
  // The client may read the 413 before the request's thread has finished, so the count is checked
  // only after waiting for it.
  EXPECT_EQ(h.state->in_flight.load(), 0u) << "the refused request gave its place back";

  auto page2 = answer_next(h, {AnswerPart::head(200, {}), AnswerPart::end()});
  EXPECT_EQ(h.call("GET", "/v1/x", "a body on a GET").status, 200);
  // The body of a GET is left out of the job as well, so the page sees an empty one.
  EXPECT_EQ(page2.get().body, "") << "GET bodies are not read";
}

// Each row waits for the head in its own harness; the fake clock stands in for the long waits,
// and the relay notices within its 2 s step.
TEST(JobRelay, WaitForTheHeadEndsWithTheRightError) {
  // Each `then` runs while the client waits for its answer and brings about one cause. The codes
  // must differ, because all but the timeout share the status 503.
  struct Case {
    const char* name;
    std::function<void(Harness&)> then;
    int status;
    const char* code;
  } cases[] = {
      {"page reloaded after acknowledging",
       [](Harness& h) {
         auto job = h.take_job();
         ack_bridge_jobs(*h.state, "page", {job.id});
         // The job was acknowledged, so the poll of another page ends it. Without the
         // acknowledgement it would be handed on and the client would keep waiting.
         poll_jobs(*h.state, "another page", h.clock->now());
       },
       503, "engine_reloaded"},
      {"page stopped polling",
       [](Harness& h) {
         h.take_job();
         // 41 s without a poll is just over the 40 s for which the engine counts as connected.
         h.clock->advance(41s);
       },
       503, "engine_not_running"},
      {"job never taken",
       [](Harness& h) {
         // The job must be in the queue before time moves, or the wait would not cover the 41 s.
         // The engine has to count as connected throughout, so that the untaken job is what gets
         // reported.
         h.wait_pending(1);
         h.advance_seen(41s);
       },
       503, "engine_not_polling"},
      {"job taken, no head for 15 minutes",
       [](Harness& h) {
         h.take_job();
         // 15 minutes are 900 s, and one second more passes the limit.
         h.advance_seen(901s);
       },
       504, "engine_timeout"},
  };
  std::vector<std::future<void>> runs;
  for (auto& c : cases) {
    // The rows run side by side because each may take one of the relay's real 2 s steps. `c` is
    // captured by reference, which holds because the loop at the end waits for every run before
    // `cases` goes away.
    runs.push_back(std::async(std::launch::async, [&c] {
      Harness h;
      h.page_seen();
      auto client = std::async(std::launch::async, [&h] { return h.call("GET", "/v1/models"); });
      c.then(h);
      auto r = client.get();
      EXPECT_EQ(r.status, c.status) << c.name;
      EXPECT_EQ(json_of(r)["error"]["code"], c.code) << c.name << " " << r.body;
      // No Origin was sent, so the allowed origin is `*`. Error answers need the header too, or a
      // browser would hide their text from the calling app.
      EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*") << c.name;
      std::lock_guard<std::mutex> g(h.state->bridge_lock);
      // An error must also remove the job's slot, or a late part from the page would still find a
      // job with no one behind it.
      EXPECT_TRUE(h.state->bridge.slots.empty()) << c.name << ": the job is forgotten";
    }));
  }
  // `get` waits for the row and rethrows anything it threw.
  for (auto& r : runs) r.get();
}

TEST(JobRelay, PageGoingAwayMidAnswerEndsTheBodyCleanly) {
  Harness h;
  h.page_seen();
  auto page = std::async(std::launch::async, [&h] {
    // There is no call to `ack_bridge_jobs` here: delivering the head is what marks the job as
    // taken. That is why the poll of the other page ends it instead of receiving it.
    auto job = h.take_job();
    deliver_part(*h.state, job.id, AnswerPart::head(200, {}));
    deliver_part(*h.state, job.id, AnswerPart::chunk("partial"));
    // The page reloads: the acknowledged job ends.
    poll_jobs(*h.state, "reloaded", h.clock->now());
  });
  testing::internal::CaptureStderr();
  auto r = h.call("GET", "/v1/models");
  page.get();
  h.wait_requests_done();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "partial");
  // The head has already gone out as 200, so the status can no longer change. The body is closed
  // with a regular final chunk, and the log line records the cut.
  EXPECT_TRUE(r.raw.ends_with("partial\r\n0\r\n\r\n")) << r.raw;
  EXPECT_NE(log.find(" ms, 7 B, cut: the page went away mid-answer)"), std::string::npos) << log;
}

// Sends `request`, reads `n` bytes of the answer and hangs up.
void read_some_and_hang_up(std::uint16_t port, const std::string& request, std::size_t n) {
  // The client is a local object, so the connection ends when this function returns. The function
  // is void because ASSERT needs to return without a value.
  testsupport::StreamingClient client(port, request);
  ASSERT_TRUE(client.connected());
  EXPECT_TRUE(client.read_at_least(n));
}

TEST(JobRelay, ClientHangingUpMidAnswerReleasesThePage) {
  Harness h;
  h.page_seen();
  auto page = std::async(std::launch::async, [&h] {
    auto job = h.take_job();
    deliver_part(*h.state, job.id, AnswerPart::head(200, {}));
    // Keeps sending until the relay gives the job up.
    for (int i = 0; i < 100000; ++i)
      if (deliver_part(*h.state, job.id, AnswerPart::chunk(std::string(64 * 1024, 'z'))) == Delivery::gone) return true;
    // Reached only if no delivery ever answered `gone`. The loop's limit of 100000 parts keeps
    // such a failure from running for good.
    return false;
  });
  testing::internal::CaptureStderr();
  // 100000 bytes are more than one 64 KiB part (65536 bytes) and its head, so the client leaves in
  // the middle of the body while the page is still sending.
  read_some_and_hang_up(h.api->port(),
                        testsupport::build_request("GET", "/v1/models", "x", {{"Authorization", "Bearer " + h.state->api_key}}),
                        100000);
  EXPECT_TRUE(page.get()) << "deliveries end with gone once the client is gone";
  h.wait_requests_done();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(", cut: client closed the connection)"), std::string::npos) << log;
}

TEST(JobRelay, AnHttp10ClientGetsTheAnswerUnframedUntilTheConnectionEnds) {
  Harness h;
  h.page_seen();
  auto page = answer_next(h, {AnswerPart::head(200, {{"Content-Type", "text/plain"}}), AnswerPart::chunk("ab"),
                              AnswerPart::chunk("cd"), AnswerPart::end()});
  // The request is written by hand to get the HTTP/1.0 version line.
  testsupport::StreamingClient client(
      h.api->port(), "GET /v1/models HTTP/1.0\r\nAuthorization: Bearer " + h.state->api_key + "\r\n\r\n");
  // Chunked framing does not exist in HTTP/1.0, so the end of the connection is what marks the end
  // of the body. "ab" and "cd" must therefore arrive joined, with no chunk sizes between them.
  EXPECT_TRUE(client.closed_by_peer());
  page.get();
  const std::string& raw = client.received();
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n")) << raw;
  EXPECT_EQ(raw.find("Transfer-Encoding"), std::string::npos) << raw;
  EXPECT_TRUE(raw.ends_with("Connection: close\r\n\r\nabcd")) << raw;
}

// A client's leaving is heard whether or not its request's body is read: a GET's body never is
// (a GET that asked for "100 Continue" and sent its body anyway was held until the 900 s limit).
TEST(JobRelay, AClientThatLeftGivesItsPlaceBackWithinSeconds) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string_view> body;
  } cases[] = {
      {"GET", {}, std::nullopt},
      {"GET with Expect: 100-continue and an unread body", {{"Expect", "100-continue"}}, "abc"},
  };
  for (const auto& c : cases) {
    // The relay waits in two places, first for the head and later for body parts, and must notice
    // a lost client in both.
    for (const bool head_sent : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (head_sent ? ", after the head" : ", before the head"));
      Harness h;
      h.page_seen();
      // A copy, because the row is used twice and the key differs with each harness.
      auto headers = c.headers;
      headers.emplace_back("Authorization", "Bearer " + h.state->api_key);
      testsupport::StreamingClient client(h.api->port(),
                                          testsupport::build_request("GET", "/v1/probe", "x", headers, c.body));
      auto job = h.take_job();
      if (head_sent) {
        deliver_part(*h.state, job.id, AnswerPart::head(200, {}));
        // Reading up to the blank line proves that the relay has sent the head and moved on to
        // waiting for the body.
        ASSERT_TRUE(client.read_until("\r\n\r\n"));
      }
      // The place must be seen taken first, or a count of 0 later would prove nothing.
      ASSERT_EQ(h.state->in_flight.load(), 1u);
      // The page says nothing more; the client gives up.
      client.close();
      // Real time, since the harness clock is not advanced here: the release has to come from
      // noticing the client, not from a limit running out. `eventually` allows 10 s, and the check
      // after it narrows that to 5 s.
      const auto left = std::chrono::steady_clock::now();
      EXPECT_TRUE(testsupport::eventually([&] { return h.state->in_flight.load() == 0; }, 10s));
      EXPECT_LT(std::chrono::steady_clock::now() - left, 5s);
      EXPECT_EQ(deliver_part(*h.state, job.id, AnswerPart::end()), Delivery::gone) << "the job is forgotten";
    }
  }
}

TEST(JobRelay, TheHeadWaitLimitsHoldWhilePartsKeepComingWithoutAHead) {
  Harness h;
  h.page_seen();
  auto client = std::async(std::launch::async, [&h] { return h.call("GET", "/v1/models"); });
  auto job = h.take_job();
  // The limit is passed in one jump, before the first part is sent. From here on the relay only
  // has to look at the clock.
  h.advance_seen(901s);
  // Parts more often than the relay's own wake-ups: each one must count as a wake-up.
  const auto start = std::chrono::steady_clock::now();
  // A part without a head is dropped, but taking it must still make the relay check its limits.
  // The loop ends when the job is gone, or after 10 s of real time if it never is.
  while (deliver_part(*h.state, job.id, AnswerPart::chunk("no head")) == Delivery::delivered &&
         std::chrono::steady_clock::now() - start < 10s) {
    std::this_thread::sleep_for(20ms);
  }
  auto r = client.get();
  EXPECT_EQ(r.status, 504);
  EXPECT_EQ(json_of(r)["error"]["code"], "engine_timeout");
  // Under the relay's own 2 s step, so the 504 must have been prompted by an arriving part and not
  // by the relay's timer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

}  // namespace
}  // namespace app::testing_bridge

namespace app::testing_bridge {
namespace {

// The whole answer was handed to the connection, but the client read little of it and left:
// the log line tells of the cut, not of a complete answer.
TEST(JobRelay, AnAnswerTheClientNeverTookIsLoggedAsCut) {
  Harness h;
  h.page_seen();
  testsupport::StreamingClient client(
      h.api->port(),
      testsupport::build_request("GET", "/v1/models", "x", {{"Authorization", "Bearer " + h.state->api_key}}),
      "127.0.0.1", 4096);
  ASSERT_TRUE(client.connected());
  testing::internal::CaptureStderr();
  auto job = h.take_job();
  ASSERT_EQ(deliver_part(*h.state, job.id, AnswerPart::head(200, {})), Delivery::delivered);
  // With the head and the end this makes 102 parts, more than the 64 the channel holds. The relay
  // must therefore have taken at least 38 before the last delivery can succeed, although the
  // client reads nothing.
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(deliver_part(*h.state, job.id, AnswerPart::chunk(std::string(64 * 1024, 'c'))), Delivery::delivered);
  }
  ASSERT_EQ(deliver_part(*h.state, job.id, AnswerPart::end()), Delivery::delivered);
  // The relay took the end part (the job is forgotten then) and waits for the client to take
  // the rest; the client leaves instead.
  ASSERT_TRUE(testsupport::eventually([&] {
    std::lock_guard<std::mutex> g(h.state->bridge_lock);
    return h.state->bridge.slots.empty();
  }));
  // Leaving earlier would make a different test: the relay could then see the cut while still
  // taking parts, not after the complete answer.
  client.close();
  // Done once only the accept loop holds a thread.
  EXPECT_TRUE(testsupport::eventually(
      [&] { return h.state->request_threads->threads() - h.state->request_threads->idle() <= 1; }, 10s));
  // The log line is written as the request finishes, so it is read only after the request's thread
  // is free again.
  const std::string log = testing::internal::GetCapturedStderr();
  // The byte count before " B" is left out of the search, since it depends on how much the
  // connection took.
  EXPECT_NE(log.find(" B, cut: client closed the connection)"), std::string::npos) << log;
}

}  // namespace
}  // namespace app::testing_bridge
