#pragma once
// The window backend on GTK 3 + WebKitGTK 4.1 is a module of its own (Contents/PlugIns of the
// bundle), loaded the first time a display is used: a start without a display never maps GTK or
// WebKit, which took most of the start-up time. The installer carries the module inside its
// executable (qb_carry_plugin) and loads it from there, so it needs nothing beside it. Programs
// that link the backend in (its tests) get it without loading anything.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/shell/shell.h"

namespace platform::shell {

// What the module offers; every function runs on the main thread unless it says otherwise.
struct GtkBackend {
  // Opens the display and builds the app on the calling thread, running options.setup.
  base::Result<std::shared_ptr<App>> (*build)(BuildOptions options);
  // The running WebKitGTK's version ("2.50.6") and its feature switches; any thread.
  std::string (*web_engine_version)();
  std::vector<std::string> (*web_engine_feature_keys)();
  // A modal critical alert (platform/system/alert.h); the label of the button pressed.
  std::optional<std::string> (*critical_alert)(std::string_view title, std::string_view message,
                                               const std::vector<std::string>& buttons);
};

// The display the environment names ($DISPLAY, else $WAYLAND_DISPLAY), or "", without touching
// GTK; display_named() says whether there is one.
std::string named_display();
bool display_named();

// The backend, its module loaded on first use; nullptr (with the reason in `error`) when it
// cannot be loaded. Thread-safe.
const GtkBackend* gtk_backend(std::string* error = nullptr);
// The backend when it is already loaded or linked in; never loads it.
const GtkBackend* gtk_backend_if_loaded();

}  // namespace platform::shell

// The module's entry point (defined by the backend's own code).
extern "C" const platform::shell::GtkBackend* qb_shell_gtk_backend();
