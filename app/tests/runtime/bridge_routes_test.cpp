// The bridge routes as the engine page sees them: long poll, acknowledgement and answer parts,
// over HTTP against the real route handler.
#include <gtest/gtest.h>

#include <future>

#include "app/src/runtime/bridge_readers.h"
#include "app/src/runtime/job_queue.h"
#include "app/src/runtime/page_bridge.h"
#include "bridge_harness.h"
#include "tests/support/http_client.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace app::testing_bridge {
namespace {

// The reader takes the first piece whose whole key is "page" and leaves its value undecoded:
// "x=1&page=q&page=r" gives "q", "a%20b" keeps its escape, and "pagex=1" does not match. An id of
// 64 characters is the longest one kept; with 65 the fallback is used, not a cut id.
TEST(BridgePollPageId, FallsBackToPageForMissingEmptyOrOverlongIds) {
  const std::string id64(64, 'x'), id65(65, 'x');
  struct Case {
    std::optional<std::string> query;
    std::string page;
  } cases[] = {
      {std::nullopt, "page"}, {"", "page"},          {"page=", "page"},      {"page=" + id65, "page"},
      {"page=" + id64, id64}, {"page=a%20b", "a%20b"}, {"x=1&page=q&page=r", "q"}, {"pagex=1", "page"},
  };
  for (const auto& c : cases) EXPECT_EQ(poll_page_id(c.query), c.page) << c.query.value_or("(none)");
}

TEST(BridgeJsonReaders, TakeOnlyWellFormedValues) {
  // A null pointer stands for a member that is absent. It gives no list at all, which a caller can
  // tell from an empty one.
  auto ids = collect_json_u64s(nullptr);
  EXPECT_FALSE(ids);
  const json list = json::parse(R"([3, -1, "4", 5.0, 0, 18446744073709551615])");
  // Bad elements are dropped one by one and the rest keep their order: -1 is negative, "4" is a
  // string and 5.0 is a float even though its value is whole. The last number is the largest
  // 64-bit value, so reading ids through a double or a signed type would break this.
  EXPECT_EQ(collect_json_u64s(&list), (std::vector<std::uint64_t>{3, 0, 18446744073709551615ull}));
  const json pairs = json::parse(R"([["a", "1"], ["b"], "c", ["d", 2], ["e", "5", "x"]])");
  // A pair needs two strings at its front. ["b"] is too short and ["d", 2] has a number as its
  // value, while the third element of ["e", "5", "x"] is ignored and does not spoil the pair.
  EXPECT_EQ(parse_header_pairs(pairs), (base::http::HeaderList{{"a", "1"}, {"e", "5"}}));

  // The flag has three outcomes: only a real JSON boolean inside an object gives true or false.
  // Everything else gives nullopt, so a malformed body is never taken for a request to switch off.
  struct Case {
    std::optional<std::string> body;
    std::optional<bool> enabled;
  } cases[] = {{R"({"enabled":true})", true}, {R"({"enabled":false})", false}, {R"({"enabled":"yes"})", std::nullopt},
               {"{}", std::nullopt},          {"not json", std::nullopt},      {std::nullopt, std::nullopt},
               {"[true]", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(read_enabled_flag(parse_json_text(c.body)), c.enabled) << c.body.value_or("-");
}

TEST(BridgeJsonReaders, AnswerHeadsAcksAndCheckBodiesFallBackToTheirDefaults) {
  struct HeadCase {
    std::optional<std::string> body;
    std::uint16_t status;
    base::http::HeaderList headers;
  } heads[] = {
      {R"({"status":201,"headers":[["content-type","text/plain"]]})", 201, {{"content-type", "text/plain"}}},
      {R"({"status":99})", 500, {}},           {R"({"status":600})", 500, {}},  {R"({"status":-200})", 500, {}},
      {R"({"status":200.5})", 500, {}},        {R"({"status":"200"})", 500, {}}, {R"([200])", 500, {}},
      {R"({"headers":{"a":"b"}})", 500, {}},   {"", 500, {}},                   {std::nullopt, 500, {}},
  };
  // The status must be an integer from 100 to 599, otherwise it becomes 500. Bodies that are
  // absent, empty or not an object give the same default head, and headers given as an object
  // instead of a list of pairs count as none.
  for (const auto& c : heads) {
    const AnswerHead head = read_answer_head(c.body);
    EXPECT_EQ(head.status, c.status) << c.body.value_or("-");
    EXPECT_EQ(head.headers, c.headers) << c.body.value_or("-");
  }
  const BridgeAck ack = read_bridge_ack(R"({"page":"p1","ids":[1,"2",3]})");
  EXPECT_EQ(ack.page, "p1");
  EXPECT_EQ(ack.ids, (std::vector<std::uint64_t>{1, 3}));
  // Each member falls back on its own: the number 7 is no page id, so "page" is used, and an
  // object in place of the id list acknowledges nothing.
  const BridgeAck odd = read_bridge_ack(R"({"page":7,"ids":{"a":1}})");
  EXPECT_EQ(odd.page, "page");
  EXPECT_TRUE(odd.ids.empty());
  // The token comes back with its blanks untrimmed. A value that is not a string, or a body that
  // is not an object, gives an empty token.
  EXPECT_EQ(read_check_token(R"({"token":" k "})"), " k ");
  EXPECT_EQ(read_check_token(R"({"token":5})"), "");
  EXPECT_EQ(read_check_token(R"(["token"])"), "");
  const ModelCount listed = read_model_list(R"({"data":[{"id":"corvantis/auto"},{"id":"corvantis/"},{"id":"x/y"},3]})");
  // Every element of "data" counts as a model, even the bare 3, which makes four. The second count
  // goes by the prefix alone, so "corvantis/" with nothing after the slash is included and makes
  // two.
  EXPECT_EQ(listed.models, 4u);
  EXPECT_EQ(listed.corvantis, 2u);
  EXPECT_EQ(read_model_list(R"({"data":{}})").models, 0u);
}

TEST(BridgeJobJson, CarriesTheRequestWithItsBodyInPaddedBase64) {
  const RuntimeJob job{7, "POST", "/v1/x?y=1", {{"content-type", "text/plain"}, {"x-a", "1"}}, "hi!!", "lan"};
  EXPECT_EQ(job_to_json(job), json::parse(R"({"id":7,"method":"POST","path":"/v1/x?y=1",
      "headers":[["content-type","text/plain"],["x-a","1"]],"body":"aGkhIQ==","remote":"lan"})"));
  // Lengths 0 to 3 cover each padding case: one byte left over gives "==", two give "=". The last
  // body needs its explicit length because a zero byte would end the literal early, and its
  // encoding holds both "/" and "+", which a URL-safe alphabet would write differently.
  for (const auto& [raw, b64] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\xff\x00\xfe", 3), "/wD+"}}) {
    RuntimeJob j;
    j.body = raw;
    EXPECT_EQ(job_to_json(j)["body"], b64) << b64;
  }
}

// No job exists here, so the cases show the order of the checks: first the id (404), then the
// method (405), then the part's name (404), and last the job itself (410). "next" with POST, "ack"
// with GET and "next" with "get" are therefore read as ids and fail as such. 18446744073709551616
// is one more than 64 bits hold, while "+7" is a valid id.
TEST(BridgeRoutes, AnswerTheirOwnErrors) {
  Harness h;
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"POST", "/__qb/bridge/next", 404, R"({"error":"no such request"})"},
      {"GET", "/__qb/bridge/ack", 404, R"({"error":"no such request"})"},
      {"POST", "/__qb/bridge/18446744073709551616/end", 404, R"({"error":"no such request"})"},
      {"POST", "/__qb/bridge/-1/end", 404, R"({"error":"no such request"})"},
      {"POST", "/__qb/bridge/", 404, R"({"error":"no such request"})"},
      {"GET", "/__qb/bridge/7/end", 405, R"({"error":"method"})"},
      {"POST", "/__qb/bridge/7", 404, R"({"error":"no such part"})"},
      {"POST", "/__qb/bridge/7/end/x", 404, R"({"error":"no such part"})"},
      {"POST", "/__qb/bridge/7/end", 410, R"({"gone":true})"},
      {"POST", "/__qb/bridge/+7/head", 410, R"({"gone":true})"},
      {"GET", "/__qb/runtime/check", 404, R"({"error":"no such route"})"},
      {"PUT", "/__qb/runtime", 404, R"({"error":"no such route"})"},
      {"GET", "/__qb/runtimes", 404, R"({"error":"no such route"})"},
      {"get", "/__qb/bridge/next", 404, R"({"error":"no such request"})"},
  };
  for (const auto& c : cases) {
    auto r = h.page_call(c.method, c.target, std::string_view(c.method) == "POST" ? std::optional<std::string_view>("")
                                                                                 : std::nullopt);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
  }
}

TEST(BridgeRoutes, PollHandsOutJobsAndAckStopsTheirReturn) {
  Harness h;
  // The id 0 is only a placeholder: submit_job assigns the real one and returns it with the
  // receiving end of the answer. The polled JSON below must carry the assigned id.
  auto [a, rx_a] = submit_job(*h.state, {0, "POST", "/v1/chat/completions", {{"content-type", "json"}}, "{}", "loopback"});
  auto [b, rx_b] = submit_job(*h.state, {0, "GET", "/v1/models", {}, "", "lan"});
  auto r = h.page_call("GET", "/__qb/bridge/next?page=p1");
  ASSERT_EQ(r.status, 200);
  const auto jobs = json_of(r)["jobs"];
  ASSERT_EQ(jobs.size(), 2u) << r.body;
  EXPECT_EQ(jobs[0], job_to_json({a, "POST", "/v1/chat/completions", {{"content-type", "json"}}, "{}", "loopback"}));
  EXPECT_EQ(jobs[1]["id"], b);

  // Job a acknowledged with a page id; b by a body without one (counts as page "page": no effect).
  EXPECT_EQ(h.page_call("POST", "/__qb/bridge/ack", R"({"page":"p1","ids":[)" + std::to_string(a) + R"(,-1,"4",5.0]})")
                .body,
            R"({"ok":true})");
  EXPECT_EQ(h.page_call("POST", "/__qb/bridge/ack", R"({"ids":[)" + std::to_string(b) + "]}").body, R"({"ok":true})");
  // An acknowledgement that cannot be read names no ids, but it is still answered 200.
  EXPECT_EQ(h.page_call("POST", "/__qb/bridge/ack", "not json").status, 200);
  // Only the fake clock moves. The step is long enough for a job that was handed out but not
  // acknowledged to be offered again.
  h.clock->advance(11s);
  testing::internal::CaptureStderr();
  // A count of 2 would mean that the acknowledgement of a was lost, and 0 that b was acknowledged
  // by a page other than the one that took it.
  EXPECT_EQ(poll_jobs(*h.state, "p1", h.clock->now()).size(), 1u) << "only b comes back";
  testing::internal::GetCapturedStderr();
}

// A poll whose jobs carry large bodies is written as it goes out, each body's base64 in pieces of
// the one copy the jobs share: the page reads the same JSON as from a small poll's reply.
TEST(BridgeRoutes, APollWithLargeBodiesIsSentPieceByPieceAsTheSameJson) {
  Harness h;
  std::string large(2 * 1024 * 1024 + 7, 'L');
  // Changing every 4093rd byte makes the pieces differ, so one that is lost, doubled or out of
  // order shows up in the text. In a body of equal letters a swap would go unnoticed.
  for (std::size_t i = 0; i < large.size(); i += 4093) large[i] = static_cast<char>(i % 251);
  const RuntimeJob small{0, "POST", "/v1/a", {{"content-type", "json"}}, "{}", "loopback"};
  const RuntimeJob big{0, "POST", "/v1/b?x=1", {{"x-b", "2"}}, large, "lan"};
  // The first round has only the small job and must come as a plain reply; in the second, the
  // large body alone makes the difference.
  for (const auto& jobs : {std::vector<RuntimeJob>{small}, std::vector<RuntimeJob>{small, big}}) {
    std::vector<std::uint64_t> ids;
    for (auto job : jobs) ids.push_back(submit_job(*h.state, job).first);
    auto r = h.page_call("GET", "/__qb/bridge/next?page=p1");
    ASSERT_EQ(r.status, 200);
    const bool streamed = jobs.size() == 2;
    EXPECT_EQ(r.chunked, streamed) << "only large bodies are sent in pieces";
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    json expected = json::array();
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      // The ids are known only after submission, so the expected jobs are copies with the assigned
      // id filled in.
      RuntimeJob with_id = jobs[i];
      with_id.id = ids[i];
      expected.push_back(job_to_json(with_id));
    }
    // The comparison is on the text, not on parsed values. nlohmann::json writes object members
    // sorted by name, so the reply sent in pieces must also go body, headers, id, method, path,
    // remote.
    const std::string text = json{{"jobs", expected}}.dump();
    EXPECT_TRUE(r.body == text) << "the same text, members in the same order";
    // Without this, jobs of the first round would stay in the queue during the second.
    for (const auto id : ids) forget_job(*h.state, id);
  }
}

TEST(BridgeRoutes, HeadPartsAreReadLeniently) {
  Harness h;
  struct Case {
    std::string body;
    std::uint16_t status;
    base::http::HeaderList headers;
  } cases[] = {
      {R"({"status":99})", 500, {}},
      {R"({"status":"200"})", 500, {}},
      {R"({"status":200.5})", 500, {}},
      {R"({"status":600})", 500, {}},
      {R"({"status":599})", 599, {}},
      {R"({"status":100})", 100, {}},
      {"not json", 500, {}},
      {std::string(256 * 1024 + 1, ' '), 500, {}},
      {R"({"status":201,"headers":[["a","1"],["b"],"c",["d",2],["e","5","x"]]})", 201, {{"a", "1"}, {"e", "5"}}},
  };
  for (const auto& c : cases) {
    // Each case gets a job of its own, so the one part received below can only come from this
    // post.
    auto [id, rx] = submit_job(*h.state, {});
    auto r = h.page_call("POST", "/__qb/bridge/" + std::to_string(id) + "/head", c.body);
    // The page hears 200 even for a head that cannot be read, including one a byte over 256 KiB;
    // the client's side then gets status 500 without headers.
    EXPECT_EQ(r.status, 200) << c.body.substr(0, 40);
    AnswerPart part;
    ASSERT_EQ(rx->receive(part, 1s), AnswerChannel::RecvStatus::item);
    EXPECT_EQ(part.kind, AnswerPart::Kind::head);
    EXPECT_EQ(part.status, c.status) << c.body.substr(0, 40);
    EXPECT_EQ(part.headers, c.headers) << c.body.substr(0, 40);
  }
}

TEST(BridgeRoutes, DataPartsUpTo32MiBAreDeliveredWhole) {
  Harness h;
  auto [id, rx] = submit_job(*h.state, {});
  const std::string target = "/__qb/bridge/" + std::to_string(id) + "/data";
  std::string exact(32 * 1024 * 1024, 'd');
  // A zero byte inside the data would cut the part short if it were handled as a C string anywhere
  // on the way.
  exact[12345] = '\0';
  EXPECT_EQ(h.page_call("POST", target, exact).status, 200);
  AnswerPart part;
  ASSERT_EQ(rx->receive(part, 1s), AnswerChannel::RecvStatus::item);
  EXPECT_TRUE(part.data == exact) << "32 MiB arrive unchanged";

  // One byte over 32 MiB is refused whole with 413, not cut to the limit. The job survives the
  // refusal, as the next post to it is accepted.
  exact.push_back('!');
  auto r = h.page_call("POST", target, exact);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, R"({"error":"chunk too large"})");
  EXPECT_EQ(rx->receive(part, 0ms), AnswerChannel::RecvStatus::timeout) << "nothing delivered";

  EXPECT_EQ(h.page_call("POST", target, "").status, 200) << "an empty part is still a part";
  ASSERT_EQ(rx->receive(part, 1s), AnswerChannel::RecvStatus::item);
  EXPECT_EQ(part.kind, AnswerPart::Kind::data);
  // The same variable held 32 MiB before, so being empty shows that this receive replaced its
  // data.
  EXPECT_TRUE(part.data.empty());
}

TEST(BridgeRoutes, PartsForAForgottenJobAreGone) {
  Harness h;
  auto [id, rx] = submit_job(*h.state, {});
  // The receiving end is still held here: what makes the parts gone is that the queue no longer
  // knows the id, whichever part is posted.
  forget_job(*h.state, id);
  for (const char* part : {"head", "data", "end"}) {
    auto r = h.page_call("POST", "/__qb/bridge/" + std::to_string(id) + "/" + part, "{}");
    EXPECT_EQ(r.status, 410) << part;
    EXPECT_EQ(r.body, R"({"gone":true})");
  }
}

// A page that sends its poll and hangs up before any job exists.
TEST(BridgeRoutes, PollOfAPageThatHungUpLeavesJobsForTheNextPoll) {
  Harness h;
  testsupport::StreamingClient page(h.page->port(), "GET /__qb/bridge/next?page=gone HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(page.connected());
  // The poll is waiting once it counts as in progress.
  ASSERT_TRUE(testsupport::eventually([&] { return is_engine_connected(*h.state); }));
  // The close has to come after the poll has begun to wait, since an end of stream that arrives
  // with the request counts as a half-close by a client still waiting for its reply.
  page.close();
  // The server hears the page leave and ends its poll without a job to wake it; a job that
  // arrives afterwards is left for the next poll.
  ASSERT_TRUE(testsupport::eventually([&] {
    // The count is changed by the request thread that serves the poll, so it is read under the
    // bridge lock.
    std::lock_guard<std::mutex> g(h.state->bridge_lock);
    return h.state->bridge.polls_in_progress == 0;
  }));
  auto [id, rx] = submit_job(*h.state, {});
  EXPECT_TRUE(job_is_pending(*h.state, id));
  // Had the abandoned poll taken the job, this one would find nothing, because the clock has not
  // moved and a job already handed out would not be due again.
  auto jobs = poll_jobs(*h.state, "gone", h.clock->now());
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].id, id);
}

}  // namespace
}  // namespace app::testing_bridge
