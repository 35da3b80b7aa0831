/*
 * Creates the main window and wires the app around it, with on_setup as the driver. The page
 * server comes first because the window opens at once on a page it serves; preferences and policy
 * handlers are then packed into the window's options. The cockpit load is only queued, and the
 * globals, quit gate, window events and self-test follow. An error returned on the way leaves the
 * later steps undone.
 */
#include "app/src/window_setup.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/src/common/log.h"
#include "app/src/runtime/selftest.h"
#include "app/src/server/page_setup.h"
#include "app/src/native/app_globals.h"
#include "app/src/native/quit_gate.h"
#include "app/src/native/run_events.h"
#include "base/http/client.h"

namespace app {
namespace shell = platform::shell;

std::vector<std::string> apply_web_preferences(shell::WebPreferences& prefs) {
  std::vector<std::string> notes;
  // Marks the rows set through the engine's list, so that the second loop does not set them again.
  std::array<bool, kWebPreferenceFlags.size()> handled{};
  const auto bool_text = [](bool v) { return v ? "true" : "false"; };
  // No list and an empty list differ: only the first adds the "unavailable" note. Both leave every
  // row to the second loop.
  if (const auto& keys = prefs.feature_keys()) {
    for (const std::string& key : *keys) {
      for (std::size_t i = 0; i < kWebPreferenceFlags.size(); ++i) {
        const WebPreferenceFlag& row = kWebPreferenceFlags[i];
        if (!shell::feature_key_matches(key, row.key)) continue;
        prefs.set_feature(key, row.value);
        notes.push_back(std::string(row.key) + "=" + bool_text(row.value));
        handled[i] = true;
        // A key sets the first row it matches and no other.
        break;
      }
    }
  } else {
    notes.push_back("feature SPI unavailable");
  }
  for (std::size_t i = 0; i < kWebPreferenceFlags.size(); ++i) {
    const WebPreferenceFlag& row = kWebPreferenceFlags[i];
    // Rows without a legacy setter, such as "WebGPUEnabled", keep the engine's own value when the
    // list does not offer them.
    if (handled[i] || !row.legacy_setter || !prefs.has_legacy_setter(row.legacy_setter)) continue;
    prefs.set_legacy(row.legacy_setter, row.value);
    notes.push_back(std::string(row.key) + "=" + bool_text(row.value) + " (legacy setter)");
  }
  return notes;
}

void log_web_preferences(const std::vector<std::string>& notes) {
  if (notes.empty()) {
    log_line("webkit: no preferences applied");
    return;
  }
  std::string joined;
  for (const auto& note : notes) {
    if (!joined.empty()) joined += ", ";
    joined += note;
  }
  log_line("webkit: " + joined);
}

std::string blank_page_url(std::uint16_t page_port) {
  // The host is one that on_navigation accepts, so with the same port this page may load in the
  // window.
  return "http://127.0.0.1:" + std::to_string(page_port) + "/__qb/blank";
}

std::string cockpit_url(std::uint16_t page_port) {
  return "http://127.0.0.1:" + std::to_string(page_port) + "/";
}

shell::WindowOptions main_window_options(std::uint16_t page_port, shell::WebPreferences prefs,
                                         Opener open) {
  shell::WindowOptions o;
  o.label = kMainWindowLabel;
  o.title = "Quellbrook";
  o.url = blank_page_url(page_port);
  o.inner_size = {1320, 860};
  o.min_inner_size = shell::Size{960, 640};
  o.resizable = true;
  o.centered = true;
  o.preferences = std::move(prefs);
  o.background_rgba = kWindowBackground;
  o.page_lost_text =
      "Quellbrook's engine page stopped working: its web process ended three times within a minute, so it is "
      "not started again.\n\n"
      "Until Quellbrook is opened again, the Runtime API answers that the engine is not running. Quit "
      "Quellbrook and open it again.";
  // Each handler keeps its own copy of `open`, since the handlers run after this function has
  // returned.
  o.on_navigation = [page_port, open](const std::string& url) {
    return on_navigation(page_port, url, open);
  };
  o.on_download = [open](const shell::DownloadEvent& event) { return on_download(event, open); };
  o.on_new_window = [open](const std::string& url) { on_new_window(url, open); };
  return o;
}

namespace {

// The self-test's hold on the app: the page's report, the quit confirmation, the exit request.
SelftestApp selftest_hooks(shell::App& app, std::shared_ptr<AppState> state) {
  // A weak pointer, so that the hooks do not keep the app alive; once it is gone, the exit hook
  // does nothing. The state, by contrast, is shared and lives as long as the hooks.
  std::weak_ptr<shell::App> weak = app.weak_from_this();
  SelftestApp hooks;
  hooks.page_reported = [state] { return state->page_selftest_reported.load(); };
  hooks.confirm_quit = [state] { state->quit_confirmed.store(true); };
  hooks.exit = [weak](int code) {
    if (auto a = weak.lock()) (void)a->exit(code);
  };
  return hooks;
}

}  // namespace

base::Status on_setup(shell::App& app, const WindowSetup& setup) {
  // The web bundle, the meta block, the runtime's web root and the six page-server threads.
  PageSetup page = setup;
  // `setup` is const, so the folder goes into a copy.
  page.resource_dir = shell::resource_dir();
  auto served = start_page_server(page);
  if (!served) return base::err(served.error());

  const std::string blank = blank_page_url(setup.page_port);
  if (!base::http::url_origin(blank)) return base::err("blank page URL does not parse: " + blank);
  const std::string cockpit = cockpit_url(setup.page_port);

  // A wrong thread is a programming error, not a setup error, so the process ends here instead of
  // returning a status.
  if (!app.is_main_thread()) {
    std::fputs("setup runs on the main thread\n", stderr);
    std::abort();
  }

  // The switches must be set before create_window, because the preferences are moved into the
  // window's options.
  shell::WebPreferences prefs = app.web_preferences();
  log_web_preferences(apply_web_preferences(prefs));

  // The opener refers to the app state's `env`, which must therefore live as long as the window's
  // handlers.
  auto window = app.create_window(main_window_options(setup.page_port, std::move(prefs),
                                                      desktop_opener(setup.app_state->env)));
  if (!window) return base::err("create the main window: " + window.error());

  std::weak_ptr<shell::Window> weak_window = *window;
  // The posted task holds the window weakly and checks closed(), so it does nothing if the window
  // has gone by the time it runs.
  const bool queued = app.post([weak_window, cockpit] {
    if (auto w = weak_window.lock(); w && !w->closed()) load_cockpit(*w, cockpit);
  });
  // Without the task the window would stay on the blank page, so this counts as a failed setup.
  if (!queued) return base::err("cannot queue the cockpit loader");

  // The globals are filled before the quit gate receives them and before window events are
  // registered.
  app_globals().set(app.weak_from_this(), setup.app_state);
  install_quit_gate(app, app_globals());

  if (auto seconds = test_park_after_seconds(setup.app_state->env)) {
    logf("NOTE: QB_MAC_TEST_PARK_AFTER_S={} \u2014 the window will be parked as if closed (test only)",
         *seconds);
    park_after_timer(setup.app_state->timers, app.weak_from_this(), *seconds);
  }

  (*window)->on_event(on_window_event);

  // Started last, when the window, the globals and the quit gate are in place.
  if (setup.selftest) {
    start_selftest(*setup.selftest, setup.runtime, selftest_hooks(app, setup.app_state));
  }
  return base::ok_status();
}

}  // namespace app
