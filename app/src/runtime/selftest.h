#pragma once
// The runtime self-test (QB_MAC_SELFTEST=runtime[:model]): the app calls its own Runtime API over
// 127.0.0.1 like an outside client, logs one "selftest: runtime {...}" report, and a watchdog
// ends the app once the page and the runtime have reported.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/src/runtime/runtime_state.h"

namespace app {

// Thread body. Waits up to 180 s (of `state.clock`) for the engine page, checks that the key is
// enforced and the model list answers, runs one streamed chat completion with `model` (empty:
// "corvantis/auto"), logs the report and then sets `done`. Never fails; problems show in the
// report.
void run_selftest(std::string model, std::shared_ptr<RuntimeState> state, std::shared_ptr<std::atomic<bool>> done);

// What the watchdog needs of the app.
struct SelftestApp {
  std::function<bool()> page_reported;  // the page posted its "selftest" report
  std::function<void()> confirm_quit;   // lets the quit gate pass without asking
  std::function<void(int)> exit;        // asks the app to exit with this status
};

// Looks every 1 s on `timers`, up to 1,200 times, for the page's report and `runtime_done`, then
// logs "selftest: finished — exiting" (or "TIMED OUT"), confirms the quit and exits with 0.
void start_selftest_watchdog(base::Scheduler& timers, SelftestApp app,
                             std::shared_ptr<std::atomic<bool>> runtime_done);

// The model text of the runtime self-test when `value` (of QB_MAC_SELFTEST) asks for it: exactly
// "runtime" (model "") or "runtime:" followed by the model; nothing for any other value (the page
// self-test alone).
std::optional<std::string> runtime_selftest_model(const std::string& value);

// For a set, non-empty QB_MAC_SELFTEST value: starts run_selftest on a request thread of the
// runtime when the value asks for it, and the watchdog on the runtime's timers, which waits for
// the page's report and for the runtime self-test (counted done from the start when it was not
// asked for, or when no thread could run it).
void start_selftest(const std::string& value, std::shared_ptr<RuntimeState> runtime, SelftestApp app);

// choices[0].delta.content of a streamed completion chunk, when it is text.
std::optional<std::string> chunk_delta_content(const nlohmann::json& chunk);

// The text of a streamed chat answer: the delta contents of its "data: " lines, in order.
std::string streamed_reply_text(const std::string& body);

}  // namespace app
