/*
 * Runs the self-test on a request thread while a timer watches for its end; the two share only the
 * `done` flag. The test polls the health route, tries the model list without and with the key,
 * streams one chat answer, and judges the collected statuses and texts together at the end. A
 * failed call becomes status 0 and an empty body, so later steps still run and the report is still
 * logged.
 */
#include "app/src/runtime/selftest.h"

#include <fmt/format.h>


#include "app/src/common/log.h"
#include "app/src/runtime/listeners.h"
#include "app/src/runtime/runtime_client.h"
#include "base/json/text.h"
#include "app/src/runtime/replies.h"
#include "base/text/strings.h"
#include "base/text/utf8.h"

namespace app {
namespace {

constexpr auto kReadinessWait = std::chrono::seconds(180);
constexpr int kWatchdogWaits = 1200;
constexpr const char* kReadyMarker = "\"engine_ready\":true";
constexpr const char* kDefaultModel = "corvantis/auto";
constexpr const char* kPrompt = "Reply with exactly these two words: QUELLBROOK OK";

// Counts matches that do not overlap: "aa" is found twice in "aaaa". The needle must not be empty,
// or the search would never move forward.
std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

nlohmann::json member_or_null(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nlohmann::json(nullptr) : *it;
}

}  // namespace

// The prefix with its colon is 8 characters, so "runtime:corvantis/auto" gives "corvantis/auto". A
// bare "runtime:" gives an empty model, just as "runtime" does.
std::optional<std::string> runtime_selftest_model(const std::string& value) {
  if (value == "runtime") return std::string();
  if (value.starts_with("runtime:")) return value.substr(8);
  return std::nullopt;
}

void start_selftest(const std::string& value, std::shared_ptr<RuntimeState> runtime, SelftestApp app) {
  const auto model = runtime_selftest_model(value);
  auto done = std::make_shared<std::atomic<bool>>(!model);
  if (model) {
    // Bounded: it waits for the page at most 180 s, and every call has its time limit.
    const bool started = runtime->request_threads->submit(
        [m = *model, runtime, done] { run_selftest(m, runtime, done); });
    // A task that was not taken never sets the flag itself, and the watchdog would wait out all
    // its looks.
    if (!started) done->store(true);
  }
  start_selftest_watchdog(runtime->timers, std::move(app), std::move(done));
}

// Each level's type is checked before it is searched or indexed, because element 0 of an empty
// array must not be touched. {"choices":[{"delta":{"content":"Hi"}}]} gives "Hi"; an empty
// "choices" or a delta without content gives nothing.
std::optional<std::string> chunk_delta_content(const nlohmann::json& chunk) {
  if (!chunk.is_object()) return std::nullopt;
  auto choices = chunk.find("choices");
  if (choices == chunk.end() || !choices->is_array() || choices->empty()) return std::nullopt;
  const auto& first = (*choices)[0];
  if (!first.is_object()) return std::nullopt;
  auto delta = first.find("delta");
  if (delta == first.end() || !delta->is_object()) return std::nullopt;
  auto content = delta->find("content");
  if (content == delta->end() || !content->is_string()) return std::nullopt;
  return content->get<std::string>();
}

std::string streamed_reply_text(const std::string& body) {
  std::string text;
  std::size_t start = 0;
  while (start < body.size()) {
    auto end = body.find('\n', start);
    // A last line without a newline runs to the end of the body; `start` then lands past the end
    // and the loop stops.
    if (end == std::string::npos) end = body.size();
    std::string_view line(body.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() >= 6 && line.starts_with("data: ")) {
      // Parsing reports bad input as a discarded value instead of throwing. The closing "data:
      // [DONE]" is not JSON, so it adds no text, and neither does a line cut off midway.
      auto chunk = nlohmann::json::parse(line.substr(6), nullptr, false);
      if (!chunk.is_discarded())
        if (auto piece = chunk_delta_content(chunk)) text += *piece;
    }
    start = end + 1;
  }
  return text;
}

void run_selftest(std::string model, std::shared_ptr<RuntimeState> state, std::shared_ptr<std::atomic<bool>> done) {
  auto& clock = *state->clock;
  const auto started = clock.now();
  const std::uint16_t port = state->port;

  std::uint16_t health = 0;
  // The limit is checked only between calls, so a call begun just before it may run past it. When
  // the time runs out the test goes on, with the last status seen kept for the report.
  while (clock.now() - started < kReadinessWait) {
    const auto r = get_own_runtime(port, "/healthz", std::nullopt);
    health = r.status;
    if (r.status == 200 && r.body.find(kReadyMarker) != std::string::npos) break;
    clock.sleep_for(std::chrono::seconds(1));
  }

  const std::string key = current_api_key(*state);
  const auto unauthorized = get_own_runtime(port, "/v1/models", std::nullopt);
  const auto models = get_own_runtime(port, "/v1/models", key);
  if (model.empty()) model = kDefaultModel;

  const std::string body =
      base::json::compact({{"max_tokens", 24},
                 {"messages", nlohmann::json::array({{{"content", kPrompt}, {"role", "user"}}})},
                 {"model", model},
                 {"stream", true},
                 {"temperature", 0}});
  OwnRuntimeCall completion;
  completion.method = "POST";
  completion.path = "/v1/chat/completions";
  completion.key = key;
  completion.user_agent = "quellbrook-selftest";
  completion.json_body = body;
  const auto chat_start = clock.now();
  auto chat = call_own_runtime(port, completion);
  const auto chat_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - chat_start).count();
  const std::uint16_t chat_status = chat ? chat->status : 0;
  const std::string chat_body = chat ? chat->body : std::string();

  const std::string reply = streamed_reply_text(chat_body);
  const auto status = runtime_status(*state);
  const auto listening = status.find("loopback_listening");

  const bool endpoint_ok = unauthorized.status == 401 && listening != status.end() && *listening == true &&
                           health == 200 && models.status == 200 &&
                           models.body.find("corvantis/auto") != std::string::npos;
  // The end marker shows that the stream was not cut short; the trimmed text shows that it held
  // more than white space.
  const bool chat_ok = chat_status == 200 && chat_body.find("[DONE]") != std::string::npos &&
                       !base::trim_unicode(reply).empty();
  // Reported but left out of "ok", since a model's wording says nothing about the endpoint.
  // Upper-casing lets "Quellbrook ok" count.
  const bool followed = base::ascii_upper(reply).find("QUELLBROOK") != std::string::npos;

  // "frames" includes the end marker's line: two content chunks and "data: [DONE]" count as 3.
  nlohmann::json report = {
      {"chat",
       {{"error", chat_status == 200 ? nlohmann::json(nullptr) : nlohmann::json(base::utf8_prefix_chars(chat_body, 300))},
        {"frames", count_of(chat_body, "data: ")},
        {"model", model},
        {"ms", chat_ms},
        {"status", chat_status},
        {"text", base::utf8_prefix_chars(base::utf8_lossy(reply), 120)}}},
      {"chat_ok", chat_ok},
      {"endpoint_ok", endpoint_ok},
      {"followed_instruction", followed},
      {"health", health},
      {"hotspot",
       {{"addresses", member_or_null(status, "addresses")},
        {"enabled", member_or_null(status, "enabled")},
        {"listeners", member_or_null(status, "listeners")}}},
      {"mode", "runtime"},
      {"models_status", models.status},
      {"ok", endpoint_ok && chat_ok},
      {"port", port},
      {"unauthorized_status", unauthorized.status}};
  log_line("selftest: runtime " + base::json::compact(report));
  // Set after the report is logged, because the watchdog may end the app as soon as it sees the
  // flag.
  done->store(true);
}

void start_selftest_watchdog(base::Scheduler& timers, SelftestApp app,
                             std::shared_ptr<std::atomic<bool>> runtime_done) {
  auto looks = std::make_shared<int>(0);
  timers.every(std::chrono::seconds(1), [app = std::move(app), runtime_done, looks] {
    // Looks 1 to 1,199 keep the timer going unless both reports are in; look 1,200 ends the app
    // regardless, about 20 minutes after the start.
    if (++*looks < kWatchdogWaits && !(app.page_reported() && runtime_done->load())) return true;
    log_line(app.page_reported() ? "selftest: finished \xE2\x80\x94 exiting" : "selftest: TIMED OUT \xE2\x80\x94 exiting");
    // Must come before the exit request, which would otherwise meet a quit gate that still asks.
    app.confirm_quit();
    app.exit(0);
    return false;
  });
}

}  // namespace app
