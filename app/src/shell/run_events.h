#pragma once
// The main window is never really closed while the app runs: closing parks it (transparent and
// click-through, still shown, so its page keeps full speed) and focusing un-parks it. The
// run-event handler turns the first exit request into a short, orderly shutdown and releases the
// idle-sleep hold at the exit. Handlers and parking run on the main thread; the timers are
// threads that only sleep and then call into the shell.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "app/src/shell/app_state.h"
#include "base/sync/clock.h"
#include "platform/shell/shell.h"

namespace app {

inline constexpr const char* kMainWindowLabel = "main";
// Between the first exit request and the exit.
inline constexpr auto kExitDelay = std::chrono::milliseconds(1500);

// The process-wide "main window is parked" flag.
std::atomic<bool>& window_parked();

// The open window "main", or null.
std::shared_ptr<platform::shell::Window> main_window(platform::shell::App& app);

// Parks or un-parks `window`: sets the flag and the window's look; un-parking also shows and
// focuses it. Logs when parking a window that was not parked, and "window reopened" when
// un-parking a parked one. Main thread.
void set_window_parked(platform::shell::Window& window, bool parked);

// The main window's event handler: a close request is prevented and parks; focus gained while
// parked un-parks; a page that ended (the shell reloads it) is logged.
void on_window_event(platform::shell::Window& window, platform::shell::WindowEvent& event);

// What the delayed exit does when the shell can no longer take an exit request.
using ExitFallback = std::function<void()>;

// The run-event handler. exit: releases the idle-sleep hold, logs "exit". exit_requested: the
// first one (quitting was clear) is held back unless it carries the shell's restart code, the
// main window is hidden and exit_after_delay is set on the state's timers; later ones go ahead.
// reopen: un-parks.
void on_run_event(platform::shell::App& app, platform::shell::RunEvent& event,
                  const std::shared_ptr<AppState>& state, const ExitFallback& fallback);
// on_run_event over `state`, with end_process(0) as the fallback unless one is given.
platform::shell::RunEventHandler run_event_handler(std::shared_ptr<AppState> state,
                                                   ExitFallback fallback = nullptr);

// After kExitDelay on `timers`, asks the app to exit with 0; runs `fallback` when the request
// cannot be delivered.
void exit_after_delay(base::Scheduler& timers, std::weak_ptr<platform::shell::App> app, ExitFallback fallback);

// Test hook: QB_MAC_TEST_PARK_AFTER_S as whole seconds (digits, optional leading "+").
std::optional<std::uint64_t> test_park_after_seconds(platform::Env& env);
// After `seconds` on `timers`, posts park_main_window (never, beyond what the clock can count).
void park_after_timer(base::Scheduler& timers, std::weak_ptr<platform::shell::App> app, std::uint64_t seconds);
// Parks the main window as a close request would. Main thread.
void park_main_window(platform::shell::App& app);

// Ending the process: once the main thread holds the end (before it runs the event loop), only
// it ends the process; end_process() on any other thread then waits for that. The process ends
// without static destructors (threads may still be serving), after standard streams are flushed.
void hold_process_end();
[[noreturn]] void end_process(int code);

}  // namespace app
