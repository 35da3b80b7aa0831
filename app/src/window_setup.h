#pragma once
// The window setup: the shell's setup routine. On the main thread, while the shell builds the
// app, it starts the page server on the web bundle, prepares the web view's feature switches,
// creates the window "main" on the blank page, asks for the cockpit, records the app globals,
// installs the quit gate, registers the window's events and starts the test-only timers.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/src/cloud/cloud_context.h"
#include "app/src/runtime/runtime_state.h"
#include "app/src/server/page_setup.h"
#include "app/src/native/app_state.h"
#include "app/src/native/web_policy.h"
#include "base/http/server.h"
#include "base/result.h"
#include "platform/shell/shell.h"

namespace app {

// What start-up hands to the setup routine: what the page server needs; the resource folder is
// filled in by the setup routine from the shell.
using WindowSetup = PageSetup;

// One web-view feature switch the app sets.
struct WebPreferenceFlag {
  const char* key;
  bool value;
  const char* legacy_setter;  // the older named switch, or null
};

inline constexpr std::array<WebPreferenceFlag, 5> kWebPreferenceFlags{{
    {"WebGPUEnabled", true, nullptr},
    {"HiddenPageDOMTimerThrottlingEnabled", false, "_setHiddenPageDOMTimerThrottlingEnabled:"},
    {"HiddenPageDOMTimerThrottlingAutoIncreases", false,
     "_setHiddenPageDOMTimerThrottlingAutoIncreases:"},
    {"PageVisibilityBasedProcessSuppressionEnabled", false,
     "_setPageVisibilityBasedProcessSuppressionEnabled:"},
    {"BackgroundWebContentRunningBoardThrottlingEnabled", false, nullptr},
}};

// Sets the table's switches that the engine offers: each feature of the engine's list whose key
// names a row (with or without the row's trailing "Enabled"), then the legacy setter of each row
// not set that way. Returns the notes in that order: "<row key>=<value>", "feature SPI
// unavailable" when the engine has no list, "<row key>=<value> (legacy setter)".
std::vector<std::string> apply_web_preferences(platform::shell::WebPreferences& prefs);
// Logs "webkit: <notes joined by ', '>" or "webkit: no preferences applied".
void log_web_preferences(const std::vector<std::string>& notes);

// The main window's colour from its first paint on: that of the blank start page it opens on.
inline constexpr std::uint32_t kWindowBackground = 0x0a0c10ff;

// "http://127.0.0.1:<port>/__qb/blank" and "http://127.0.0.1:<port>/".
std::string blank_page_url(std::uint16_t page_port);
std::string cockpit_url(std::uint16_t page_port);

// The window "main": title "Quellbrook", 1320 x 860 (at least 960 x 640), resizable, centred,
// on the blank page in its colour, with the policy handlers over `page_port` and `open`, and the
// plain page it shows when the engine page keeps ending.
platform::shell::WindowOptions main_window_options(std::uint16_t page_port,
                                                   platform::shell::WebPreferences prefs,
                                                   Opener open);

// The setup routine (main thread). A web bundle that is missing or has no index.html ends the
// process through fatal_startup; the errors returned are setup errors for start-up to report.
base::Status on_setup(platform::shell::App& app, const WindowSetup& setup);

}  // namespace app
