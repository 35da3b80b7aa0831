/*
 * Runs the default GLib main context by hand so a test can wait for a condition, for time to pass,
 * or for a script's result. eval_js starts an asynchronous evaluation and pumps until its callback
 * has filled the shared result; page_value and pump_for build on the same loop.
 */
#include "tests/support/webkit_page.h"

#include <chrono>
#include <memory>

namespace testsupport {

bool pump_until(const std::function<bool()>& done, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // A tick wakes the blocking iteration, so the deadline is seen without other events.
  const guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  // Asked once more, so a condition met by the last iteration counts even past the deadline.
  return done();
}

void pump_for(int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  pump_until([&] { return std::chrono::steady_clock::now() >= until; });
}

std::optional<std::string> eval_js(WebKitWebView* view, const std::string& script, int seconds) {
  struct Out {
    bool done = false;
    std::optional<std::string> value;
  };
  // Shared with the callback, which may still come after a time-out.
  auto out = std::make_shared<Out>();
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* o, GAsyncResult* res, gpointer data) {
        // Takes over the heap-allocated shared_ptr passed as data, so this reference is released
        // when the callback ends.
        std::unique_ptr<std::shared_ptr<Out>> holder(static_cast<std::shared_ptr<Out>*>(data));
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(o), res, &error);
        if (v) {
          char* s = jsc_value_to_string(v);
          (*holder)->value = s;
          g_free(s);
          g_object_unref(v);
        } else if (error) {
          g_error_free(error);
        }
        (*holder)->done = true;
      },
      new std::shared_ptr<Out>(out));
  if (!pump_until([&] { return out->done; }, seconds)) return std::nullopt;
  // A script that fails also gives nullopt, since value is then never set.
  return out->value;
}

std::optional<std::string> page_value(WebKitWebView* view, const std::string& expression, int seconds) {
  // The expression becomes an argument, so it cannot be a statement; 1 + 1 comes back as "2".
  return eval_js(view, "String(" + expression + ")", seconds);
}

}  // namespace testsupport
