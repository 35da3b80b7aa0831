#pragma once
// Driving a WebKitGTK view from a test on the GLib main thread: pumping the default context until
// something holds, and reading a page script's value. Every bound only guards against a hang.
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>

namespace testsupport {

// Runs GLib's default context until `done` holds or `seconds` pass; whether it holds.
bool pump_until(const std::function<bool()>& done, int seconds = 60);
// Runs GLib's default context for `ms` milliseconds.
void pump_for(int ms);

// The value of `script` run in the view's page, as text ("undefined" included); nothing when the
// script fails or no answer comes within `seconds`.
std::optional<std::string> eval_js(WebKitWebView* view, const std::string& script, int seconds = 60);

// The same for an expression, turned to text by the page's String().
std::optional<std::string> page_value(WebKitWebView* view, const std::string& expression, int seconds = 60);

}  // namespace testsupport
