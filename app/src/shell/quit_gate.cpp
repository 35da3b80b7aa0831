/*
 * Decides whether a quit request goes through at once, after a pause, or only once the user
 * agrees. Two flags in the shared state drive it: quit_confirmed lets a request past the job
 * question, and quitting marks a shutdown under way. A confirmed dialog does not end the app
 * itself but sends a new request through quit_gate, which then takes the pause path.
 */
#include "app/src/shell/quit_gate.h"


#include <fmt/format.h>

#include "app/src/common/log.h"
#include "app/src/shell/run_events.h"

namespace app {
namespace shell = platform::shell;

shell::MessageDialog quit_dialog(std::uint64_t running, std::uint64_t queued) {
  shell::MessageDialog d;
  d.kind = shell::DialogKind::warning;
  d.title = "Quit Quellbrook while jobs are working?";
  d.message = fmt::format(
      "{} job(s) running and {} queued. Quellbrook's engine runs inside this app, so quitting stops "
      "them.\n\nClose the window instead to keep them going in the background.",
      running, queued);
  d.ok_label = "Quit";
  d.cancel_label = "Keep Running";
  // One question at a time: asking again brings the one showing to the front.
  d.key = "quit";
  return d;
}

shell::TerminateReply quit_gate(shell::App& app, const AppGlobals& globals) {
  const AppGlobalsValue* g = globals.get();
  if (!g) return shell::TerminateReply::now;
  AppState& state = *g->state;
  if (state.quitting.load()) return shell::TerminateReply::now;

  if (!state.quit_confirmed.load() && state.activity.active.load()) {
    ActivityState::Counts counts;
    {
      // Copied in one go, so running and queued come from the same report, and the dialog and the
      // log lines show the same numbers.
      std::lock_guard lock(state.activity.counts_lock);
      counts = state.activity.counts;
    }
    if (auto window = main_window(app)) set_window_parked(*window, false);
    // The answer may come long after this call. The callback keeps the state alive through its
    // shared pointer but holds the app weakly, so an open question does not prolong the app's
    // life.
    std::weak_ptr<shell::App> weak = app.weak_from_this();
    std::shared_ptr<AppState> shared = g->state;
    // The dialog's texts travel as data to the shell, which shows it after this call returns.
    (void)app.show_message_dialog(
        quit_dialog(counts.running, counts.queued),
        [shared, weak, counts](shell::DialogAnswer answer) {
          on_quit_dialog_answer(answer, counts.running, counts.queued, *shared, weak);
        });
    logf("quit requested with {} running, {} queued \u2014 asking", counts.running, counts.queued);
    return shell::TerminateReply::cancel;
  }

  // Set before the pause starts, so a further quit request during it is answered with "now", and
  // the exit handler in run_events lets the exit go ahead.
  state.quitting.store(true);
  if (auto window = main_window(app)) (void)window->hide();
  quit_gate_timer(state.timers, app.weak_from_this());
  return shell::TerminateReply::later;
}

void on_quit_dialog_answer(shell::DialogAnswer answer, std::uint64_t running, std::uint64_t queued,
                           AppState& state, std::weak_ptr<shell::App> app) {
  if (answer != shell::DialogAnswer::ok) {
    log_line("quit cancelled \u2014 jobs keep running");
    return;
  }
  logf("quit confirmed with {} running, {} queued", running, queued);
  // Must be stored before the new request; otherwise the gate would find the jobs still active and
  // ask again.
  state.quit_confirmed.store(true);
  if (auto a = app.lock()) (void)a->request_terminate();
}

void quit_gate_timer(base::Scheduler& timers, std::weak_ptr<shell::App> app) {
  const auto settle = [app] {
    if (auto a = app.lock()) (void)a->reply_should_terminate(true);
  };
  // The gate has answered "later", so the reply has to come even without a timer, or the quit
  // would stay pending.
  if (!timers.after(kQuitPause, settle)) settle();
}

void install_quit_gate(shell::App& app, const AppGlobals& globals) {
  // The globals are looked up at each request, so the gate can be installed before they are set.
  app.set_should_terminate([&globals](shell::App& a) { return quit_gate(a, globals); });
  log_line("quit gate installed (applicationShouldTerminate:)");
}

}  // namespace app
