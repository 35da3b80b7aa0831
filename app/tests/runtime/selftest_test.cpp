// The runtime self-test against a Runtime API with a scripted engine page, and its watchdog.
#include "app/src/runtime/selftest.h"

#include <gtest/gtest.h>

#include "bridge_harness.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace app::testing_bridge {
namespace {

// Matching is case-sensitive and exact: the bare word, or the word followed by a colon. Whatever
// follows the first colon is the model, so "runtime::x" yields ":x". An empty string still asks
// for the self-test but names no model, while nullopt means this self-test was not asked for.
TEST(SelftestValue, AsksForTheRuntimeSelftestOnlyWithRuntimeOrRuntimeColon) {
  struct Case {
    const char* value;
    std::optional<std::string> model;
  } cases[] = {
      {"runtime", ""}, {"runtime:", ""}, {"runtime:corvantis/fast", "corvantis/fast"}, {"runtime::x", ":x"},
      {"Runtime", std::nullopt}, {"runtimes", std::nullopt}, {"page", std::nullopt}, {"1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(runtime_selftest_model(c.value), c.model) << c.value;
}

// An empty string and nullopt differ here: content that is present but empty is text, while a
// missing or non-string content is none. The second case shows that a later choice's "x" is never
// used as a fallback. The wrongly shaped cases must give nullopt instead of throwing.
TEST(ChunkDeltaContent, TakesTextAtChoicesZeroDeltaContentOnly) {
  struct Case {
    const char* chunk;
    std::optional<std::string> text;
  } cases[] = {
      {R"({"choices":[{"delta":{"content":"hi"}}]})", "hi"},
      {R"({"choices":[{"delta":{"content":""}},{"delta":{"content":"x"}}]})", ""},
      {R"({"choices":[]})", std::nullopt},
      {R"({"choices":[{"delta":{"role":"assistant"}}]})", std::nullopt},
      {R"({"choices":[{"delta":{"content":5}}]})", std::nullopt},
      {R"({"choices":[{"delta":"x"}]})", std::nullopt},
      {R"({"choices":{"0":{}}})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(chunk_delta_content(json::parse(c.chunk)), c.text) << c.chunk;
}

// The body mixes CRLF and LF endings and leaves the last line unterminated. The role-only delta,
// the comment, the unparsable line and [DONE] add nothing, and "data:" without its space is
// skipped too, so "nospace" is absent from the result.
TEST(StreamedReplyText, JoinsTheDeltasOfDataLines) {
  const std::string body =
      "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\r\n\r\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"QUELL\"}}]}\n\n"
      ": comment\n"
      "data:{\"choices\":[{\"delta\":{\"content\":\"nospace\"}}]}\n"
      "data: not json\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"BROOK OK\"}}]}\n"
      "data: [DONE]";
  EXPECT_EQ(streamed_reply_text(body), "QUELLBROOK OK");
}

// An engine page that answers every job at once: health ready, the model list, and a streamed
// chat reply of `reply` in two pieces.
class ScriptedEngine {
 public:
  ScriptedEngine(Harness& h, std::string reply) : h_(h), reply_(std::move(reply)) {
    // Started in the constructor body, not the initialiser list, because the loop uses members
    // declared after thread_, which must be constructed first.
    thread_ = std::thread([this] {
      while (!stop_) {
        auto jobs = poll_jobs(*h_.state, "page", h_.clock->now());
        if (jobs.empty()) std::this_thread::sleep_for(1ms);
        for (auto& job : jobs) answer(job);
      }
    });
  }
  ~ScriptedEngine() {
    // The flag has to be set before the join, or the loop would never end. Jobs already polled are
    // still answered first.
    stop_ = true;
    thread_.join();
  }
  std::vector<RuntimeJob> seen() {
    // Returns a copy under the lock, since the engine thread may still be appending.
    std::lock_guard<std::mutex> g(lock_);
    return seen_;
  }

 private:
  void answer(const RuntimeJob& job) {
    {
      // The job is recorded before any part of its answer goes out, so whoever has received an
      // answer will find its job in seen(). The lock is released before delivery begins.
      std::lock_guard<std::mutex> g(lock_);
      seen_.push_back(job);
    }
    auto& st = *h_.state;
    // Without a '?', find gives npos and substr keeps the whole path.
    const std::string path = job.path.substr(0, job.path.find('?'));
    if (path == "/healthz") {
      deliver_part(st, job.id, AnswerPart::head(200, {{"content-type", "application/json"}}));
      deliver_part(st, job.id, AnswerPart::chunk(R"({"engine_ready":true,"status":"ok"})"));
    } else if (path == "/v1/models") {
      deliver_part(st, job.id, AnswerPart::head(200, {}));
      deliver_part(st, job.id, AnswerPart::chunk(R"({"data":[{"id":"corvantis/auto"},{"id":"corvantis/fast"}]})"));
    } else {
      deliver_part(st, job.id, AnswerPart::head(200, {{"content-type", "text/event-stream"}}));
      // The split counts bytes: "QUELLBROOK OK" has 13, giving "QUELLB" and "ROOK OK". A reply
      // whose middle fell inside a multi-byte character would make dump() throw on invalid UTF-8;
      // the long replies below have only 'e' around their middle.
      const auto half = reply_.size() / 2;
      for (const auto& piece : {reply_.substr(0, half), reply_.substr(half)}) {
        json chunk = {{"choices", json::array({{{"delta", {{"content", piece}}}}})}};
        deliver_part(st, job.id, AnswerPart::chunk("data: " + chunk.dump() + "\n\n"));
      }
      // With the two text pieces this makes the three frames the report is expected to count.
      deliver_part(st, job.id, AnswerPart::chunk("data: [DONE]\n\n"));
    }
    deliver_part(st, job.id, AnswerPart::end());
  }

  Harness& h_;
  std::string reply_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  std::vector<RuntimeJob> seen_;
};

// Runs the self-test to its end and returns the logged report.
json run_and_read_report(Harness& h, const std::string& model) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The report is read from stderr, so the capture must surround the whole run. It is closed
  // before any check, so that failure output is not swallowed.
  testing::internal::CaptureStderr();
  run_selftest(model, h.state, done);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(done->load());
  const std::string marker = "selftest: runtime ";
  const auto at = log.find(marker);
  if (at == std::string::npos) {
    // ASSERT macros return void and cannot be used in this function, so the failure is added by
    // hand and a null report is returned.
    ADD_FAILURE() << log;
    return {};
  }
  // If the report is the last thing logged without a newline, end is npos and substr stops at the
  // end of the log.
  const auto end = log.find('\n', at);
  return json::parse(log.substr(at + marker.size(), end - at - marker.size()));
}

TEST(RuntimeSelftest, PassesAgainstAnAnsweringEngine) {
  struct Case {
    std::string model;
    std::string reply;
    std::string used_model;
    bool followed;
    // The text is cut to 120 characters, not bytes: 119 'e' and two "é" keep one "é", which is 121
    // bytes. The instruction check ignores case and looks at the uncut reply, since "quellbrook"
    // after 130 'e' still counts although the reported text no longer holds it.
    std::string text;
  } cases[] = {
      {"", "QUELLBROOK OK", "corvantis/auto", true, "QUELLBROOK OK"},
      {"corvantis/fast", "quellbrook ok", "corvantis/fast", true, "quellbrook ok"},
      {"", "OK", "corvantis/auto", false, "OK"},
      {"", std::string(130, 'e') + "\xC3\xA9 quellbrook", "corvantis/auto", true, std::string(120, 'e')},
      {"", std::string(119, 'e') + "\xC3\xA9\xC3\xA9", "corvantis/auto", false, std::string(119, 'e') + "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    Harness h;
    // Declared after the harness so that it is destroyed first, joining its thread while the
    // harness state still exists.
    ScriptedEngine engine(h, c.reply);
    const auto report = run_and_read_report(h, c.model);
    // Holds for the rows with followed false as well: a model that answers but disobeys does not
    // fail the self-test.
    EXPECT_EQ(report["ok"], true) << report.dump();
    EXPECT_EQ(report["endpoint_ok"], true);
    EXPECT_EQ(report["chat_ok"], true);
    EXPECT_EQ(report["followed_instruction"], c.followed) << c.reply;
    EXPECT_EQ(report["health"], 200);
    EXPECT_EQ(report["unauthorized_status"], 401);
    EXPECT_EQ(report["models_status"], 200);
    EXPECT_EQ(report["mode"], "runtime");
    EXPECT_EQ(report["port"], h.state->port);
    EXPECT_EQ(report["chat"]["model"], c.used_model);
    EXPECT_EQ(report["chat"]["status"], 200);
    EXPECT_EQ(report["chat"]["error"], nullptr);
    EXPECT_EQ(report["chat"]["frames"], 3);
    EXPECT_EQ(report["chat"]["text"], c.text);
    EXPECT_EQ(report["hotspot"], (json{{"addresses", json::array()}, {"enabled", false}, {"listeners", json::array()}}));

    const auto seen = engine.seen();
    // Must be an ASSERT, because back() on an empty vector is undefined.
    ASSERT_FALSE(seen.empty());
    const auto& chat = seen.back();
    EXPECT_EQ(chat.path, "/v1/chat/completions");
    // Both sides are parsed, so key order does not matter, but an extra or missing field does.
    EXPECT_EQ(json::parse(chat.body.str()),
              json::parse(R"({"max_tokens":24,"messages":[{"content":"Reply with exactly these two words: QUELLBROOK OK","role":"user"}],"stream":true,"temperature":0,"model":")" +
                          c.used_model + "\"}"));
  }
}

TEST(RuntimeSelftest, ReportsFailureWhenNoEngineEverConnects) {
  Harness h;
  // Waiting is measured on the harness's clock, the same one the scripted engine polls with.
  const auto started = h.clock->now();
  const auto report = run_and_read_report(h, "");
  EXPECT_GE(h.clock->now() - started, 180s) << "waited the whole readiness time";
  EXPECT_LT(h.clock->now() - started, 182s);
  EXPECT_EQ(report["health"], 503);
  EXPECT_EQ(report["models_status"], 503);
  // The refusal does not depend on an engine: this is 401 while the other requests get 503.
  EXPECT_EQ(report["unauthorized_status"], 401);
  EXPECT_EQ(report["chat"]["status"], 503);
  // On failure the error field carries the response body as a string, where a successful chat has
  // null.
  EXPECT_TRUE(report["chat"]["error"].get<std::string>().starts_with(R"({"error":{"code":"engine_not_running")"))
      << report.dump();
  EXPECT_EQ(report["chat"]["frames"], 0);
  EXPECT_EQ(report["chat"]["text"], "");
  EXPECT_EQ(report["ok"], false);
  EXPECT_EQ(report["endpoint_ok"], false);
}

TEST(SelftestWatchdog, ExitsWithZeroOnceBothReportedOrAfterTwentyMinutes) {
  struct Case {
    bool page;
    bool runtime;
    // Only a missing page result counts as a timeout. When the page has reported but the runtime
    // has not, the watchdog waits the full 1200 seconds and still logs "finished".
    const char* line;
    std::chrono::seconds waited;
  } cases[] = {
      {true, true, "selftest: finished \xE2\x80\x94 exiting", 1s},
      {true, false, "selftest: finished \xE2\x80\x94 exiting", 1200s},
      {false, true, "selftest: TIMED OUT \xE2\x80\x94 exiting", 1200s},
  };
  for (const auto& c : cases) {
    auto clock = std::make_shared<base::FakeClock>();
    const auto start = clock->now();
    bool confirmed = false;
    std::optional<int> exit_status;
    // Written by the exit callback and polled by the test. It is set after exit_status, so once it
    // reads true the plain optional holds its value.
    std::atomic<bool> exited{false};
    SelftestApp app{[&] { return c.page; }, [&] { confirmed = true; },
                    [&](int status) {
                      EXPECT_TRUE(confirmed) << "the quit is confirmed before the exit";
                      exit_status = status;
                      exited = true;
                    }};
    base::Scheduler timers(clock);
    testing::internal::CaptureStderr();
    start_selftest_watchdog(timers, app, std::make_shared<std::atomic<bool>>(c.runtime));
    // One look at a time: the clock moves to the next look once the last one has run.
    while (auto due = timers.next_due()) {
      clock->advance(*due - clock->now());
      // Advancing again before the look has run could skip past later ones. A look is over when a
      // later due time appears or the exit callback has fired.
      ASSERT_TRUE(testsupport::eventually([&] {
        const auto next = timers.next_due();
        return (next && *next > *due) || exited.load();
      }));
      if (exited) break;
    }
    timers.stop();  // lets the last look end
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(exit_status, 0);
    // Exact equality works because the clock moves only to due times: one look at 1 s, or looks up
    // to 1200 s.
    EXPECT_EQ(clock->now() - start, c.waited);
  }
}

}  // namespace
}  // namespace app::testing_bridge
