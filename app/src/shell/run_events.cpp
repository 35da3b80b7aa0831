#include "app/src/shell/run_events.h"
#include "app/src/common/quick_exit.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "app/src/common/log.h"
#include "app/src/shell/system_facts.h"
#include "base/text/strings.h"

namespace app {
namespace shell = platform::shell;

std::atomic<bool>& window_parked() {
  static std::atomic<bool> parked{false};
  return parked;
}

std::shared_ptr<shell::Window> main_window(shell::App& app) {
  auto window = app.window(kMainWindowLabel);
  return window && !window->closed() ? window : nullptr;
}

void set_window_parked(shell::Window& window, bool parked) {
  const bool was_parked = window_parked().exchange(parked);
  // Without the native look the flag, the shell's show and focus and the log lines still count.
  (void)window.set_parked(parked);
  if (parked) {
    if (!was_parked) log_line("window closed \u2014 parked (engine keeps running, page stays active)");
    return;
  }
  (void)window.show();
  (void)window.set_focus();
  if (was_parked) log_line("window reopened");
}

void on_window_event(shell::Window& window, shell::WindowEvent& event) {
  switch (event.kind()) {
    case shell::WindowEventKind::close_requested:
      event.prevent_close();
      set_window_parked(window, true);
      break;
    case shell::WindowEventKind::focused:
      if (event.focused() && window_parked().load()) set_window_parked(window, false);
      break;
    case shell::WindowEventKind::page_ended:
      // The shell reloads the cockpit, which connects to the bridge again; meanwhile (and for
      // good once the plain page shows) the Runtime API answers that no engine page polls.
      log_line("webkit: " + shell::page_end_log_text(event.page_end()));
      break;
  }
}

void on_run_event(shell::App& app, shell::RunEvent& event, const std::shared_ptr<AppState>& state,
                  const ExitFallback& fallback) {
  switch (event.kind()) {
    case shell::RunEventKind::exit:
      release_idle_sleep_hold(state->activity);
      log_line("exit");
      break;
    case shell::RunEventKind::exit_requested: {
      if (state->quitting.exchange(true)) break;  // a shutdown is under way: this one goes ahead
      if (event.exit_code() != shell::kRestartExitCode) event.prevent_exit();
      if (auto window = main_window(app)) (void)window->hide();
      exit_after_delay(state->timers, app.weak_from_this(), fallback);
      break;
    }
    case shell::RunEventKind::reopen:
      if (auto window = main_window(app)) set_window_parked(*window, false);
      break;
  }
}

shell::RunEventHandler run_event_handler(std::shared_ptr<AppState> state, ExitFallback fallback) {
  if (!fallback) fallback = [] { end_process(0); };
  return [state = std::move(state), fallback = std::move(fallback)](shell::App& app,
                                                                    shell::RunEvent& event) {
    on_run_event(app, event, state, fallback);
  };
}

void exit_after_delay(base::Scheduler& timers, std::weak_ptr<shell::App> app, ExitFallback fallback) {
  const bool set = timers.after(kExitDelay, [app = std::move(app), fallback] {
    bool delivered = false;
    if (auto a = app.lock()) delivered = a->exit(0);
    if (!delivered && fallback) fallback();
  });
  // Without a timer the exit is not held back any longer than it takes to ask for it again.
  if (!set && fallback) fallback();
}

std::optional<std::uint64_t> test_park_after_seconds(platform::Env& env) {
  auto value = env.env_var("QB_MAC_TEST_PARK_AFTER_S");
  if (!value) return std::nullopt;
  return base::parse_u64_decimal(*value);
}

void park_after_timer(base::Scheduler& timers, std::weak_ptr<shell::App> app, std::uint64_t seconds) {
  // Beyond what the clock can count (about 292 years) the window is never parked.
  constexpr std::uint64_t kLongest = std::chrono::nanoseconds::max().count() / 1'000'000'000;
  if (seconds > kLongest) return;
  (void)timers.after(std::chrono::seconds(seconds), [app = std::move(app)] {
    if (auto a = app.lock()) {
      std::weak_ptr<shell::App> weak = app;
      (void)a->post([weak] {
        if (auto main_thread_app = weak.lock()) park_main_window(*main_thread_app);
      });
    }
  });
}

void park_main_window(shell::App& app) {
  if (auto window = main_window(app)) set_window_parked(*window, true);
}

namespace {
std::recursive_mutex& process_end_lock() {
  // Never destroyed: a thread may still wait on it while the process ends.
  static auto* lock = new std::recursive_mutex;
  return *lock;
}
}  // namespace

void hold_process_end() { process_end_lock().lock(); }

void end_process(int code) {
  process_end_lock().lock();
  // Threads still serve requests and files: nothing they use may be destroyed under them, so
  // the process ends without running static destructors. Log lines are written as they come;
  // standard streams are flushed here.
  quick_exit_now(code);
}

}  // namespace app
