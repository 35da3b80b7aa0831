#pragma once
// The quit gate: the shell's should-terminate question, answered by the app. An idle app quits
// after a short pause with its window hidden; while the page reports jobs the user is asked first.
// Every quit request (a signal, the session ending, request_terminate) comes through it.
#include <chrono>
#include <cstdint>
#include <memory>

#include "app/src/shell/app_globals.h"
#include "app/src/shell/app_state.h"
#include "base/sync/clock.h"
#include "platform/shell/shell.h"

namespace app {

// Between letting a quit go ahead and the reply that ends the app.
inline constexpr auto kQuitPause = std::chrono::milliseconds(1500);

// The question shown while jobs run: warning kind, "Quit" confirms (the default button),
// "Keep Running" cancels; a quit request while it shows brings it forward instead of a second one.
platform::shell::MessageDialog quit_dialog(std::uint64_t running, std::uint64_t queued);

// Main thread, for each quit request. Before `globals` is set, or once quitting: now. Jobs active
// and the quit not confirmed: un-parks the main window, shows quit_dialog (its answer goes to
// on_quit_dialog_answer) and cancels. Otherwise: sets quitting, hides the main window, starts
// quit_gate_timer and answers later.
platform::shell::TerminateReply quit_gate(platform::shell::App& app, const AppGlobals& globals);

// The dialog's answer, on a thread of its own. Quit: confirms and asks to terminate again (the
// gate then lets it through). Anything else: the jobs keep running.
void on_quit_dialog_answer(platform::shell::DialogAnswer answer, std::uint64_t running,
                           std::uint64_t queued, AppState& state,
                           std::weak_ptr<platform::shell::App> app);

// After kQuitPause on `timers`, settles the open question with "terminate" (at once when no timer
// can be set).
void quit_gate_timer(base::Scheduler& timers, std::weak_ptr<platform::shell::App> app);

// Makes quit_gate the app's should-terminate hook and logs it. `globals` must outlive the app.
void install_quit_gate(platform::shell::App& app, const AppGlobals& globals);

}  // namespace app
