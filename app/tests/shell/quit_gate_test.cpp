// The quit gate, the run events and parking on the headless shell: every quit request, exit
// request and window event the way the shell delivers them, with the app's pauses held by a
// test clock instead of real sleeps.
#include "app/tests/shell/window_harness.h"

namespace app::testing {
namespace {
using namespace std::chrono_literals;
using platform::shell::DialogAnswer;
using platform::shell::DialogKind;
using Lines = std::vector<std::string>;

bool has_line(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class QuitGate : public WindowApp {};

// With no jobs the gate holds the quit back for one kQuitPause instead of asking. run() returns
// when the loop ends, so a driver has to make the app quit or exit before it finishes.
TEST_F(QuitGate, IdleQuitHidesTheWindowAndEndsAfterThePause) {
  build();
  const int code = run([&] {
    ASSERT_TRUE(app->request_terminate());
    // Waits until the pause has been asked for; sync() then lets the loop finish work already
    // posted to it, so the window record below is settled.
    ASSERT_TRUE(clock->wait_sleeps(1));
    sync();
    // Answered "later": the loop still runs, the window is already hidden.
    EXPECT_EQ(clock->requested(), std::vector<std::chrono::nanoseconds>{kQuitPause});
    EXPECT_TRUE(state->quitting.load());
    EXPECT_FALSE(main_record().visible);
    EXPECT_FALSE(main_record().closed);
    clock->release();
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(app->dialogs_shown().empty());
  EXPECT_EQ(log.lines().back(), "exit");
  EXPECT_FALSE(has_line(log.lines(), "quit requested with 0 running, 0 queued \u2014 asking"));
}

// Two running jobs and one queued make the gate ask. The prepared answer, cancel, must leave both
// quit flags clear and start no pause, so a later quit asks again.
TEST_F(QuitGate, BusyQuitAsksWithTheCountsAndKeepRunningKeepsTheApp) {
  build();
  set_activity(state->activity, true, 2, 1);
  app->set_dialog_answer(DialogAnswer::cancel);
  const int code = run([&] {
    // Parked first: the question brings the window back.
    ASSERT_TRUE(app->simulate_close_request(kMainWindowLabel));
    sync();
    ASSERT_TRUE(main_record().parked);
    ASSERT_TRUE(app->request_terminate());
    // The request may return before the dialog is answered, so the log line is polled for.
    ASSERT_TRUE(eventually([&] { return has_line(log.lines(), "quit cancelled \u2014 jobs keep running"); }));
    sync();
    EXPECT_FALSE(main_record().parked);
    EXPECT_TRUE(main_record().visible);
    EXPECT_FALSE(state->quitting.load());
    EXPECT_FALSE(state->quit_confirmed.load());
    EXPECT_TRUE(clock->requested().empty());

    // Asked again on the next quit.
    ASSERT_TRUE(app->request_terminate());
    ASSERT_TRUE(eventually([&] { return app->dialogs_shown().size() == 2; }));
    ASSERT_TRUE(app->exit(0));  // ends the test through the exit path
    ASSERT_TRUE(clock->wait_sleeps(1));
    clock->release();
  });
  EXPECT_EQ(code, 0);
  const auto dialogs = app->dialogs_shown();
  // Two questions for two quit requests: the exit(0) that ended the run asked nothing, although
  // the jobs were still counted.
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[0].kind, DialogKind::warning);
  EXPECT_EQ(dialogs[0].title, "Quit Quellbrook while jobs are working?");
  EXPECT_EQ(dialogs[0].message,
            "2 job(s) running and 1 queued. Quellbrook's engine runs inside this app, so quitting "
            "stops them.\n\nClose the window instead to keep them going in the background.");
  EXPECT_EQ(dialogs[0].ok_label, "Quit");
  EXPECT_EQ(dialogs[0].cancel_label, "Keep Running");
  const Lines lines = log.lines();
  EXPECT_TRUE(has_line(lines, "quit requested with 2 running, 1 queued \u2014 asking"));
  EXPECT_TRUE(has_line(lines, "window reopened"));
}

// Closing the dialog without picking a button has the same effect as Keep Running: no quit is
// confirmed, and nothing carries over to the next quit.
TEST_F(QuitGate, DialogClosedOtherwiseCountsAsKeepRunning) {
  build();
  set_activity(state->activity, true, 1, 0);
  app->set_dialog_answer(DialogAnswer::closed);
  const int code = run([&] {
    ASSERT_TRUE(app->request_terminate());
    ASSERT_TRUE(eventually([&] { return has_line(log.lines(), "quit cancelled \u2014 jobs keep running"); }));
    EXPECT_FALSE(state->quit_confirmed.load());
    // With the jobs done, the next quit goes ahead without a question.
    set_activity(state->activity, false, 0, 0);
    ASSERT_TRUE(app->request_terminate());
    ASSERT_TRUE(clock->wait_sleeps(1));
    clock->release();
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(app->dialogs_shown().size(), 1u);
}

// The ok answer sets quit_confirmed and asks to terminate again. That second request finds the
// flag set and goes on to the pause, so one dialog is shown and not a loop of them.
TEST_F(QuitGate, QuitInTheDialogConfirmsAndTheSecondTerminateGoesThrough) {
  build();
  set_activity(state->activity, true, 3, 0);
  app->set_dialog_answer(DialogAnswer::ok);
  const int code = run([&] {
    ASSERT_TRUE(app->request_terminate());
    // The answer's own terminate request reaches the gate, which now lets it pass.
    ASSERT_TRUE(clock->wait_sleeps(1));
    sync();
    EXPECT_TRUE(state->quit_confirmed.load());
    EXPECT_TRUE(state->quitting.load());
    EXPECT_FALSE(main_record().visible);
    clock->release();
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(app->dialogs_shown().size(), 1u);
  const Lines lines = log.lines();
  EXPECT_TRUE(has_line(lines, "quit confirmed with 3 running, 0 queued"));
  EXPECT_EQ(lines.back(), "exit");
  EXPECT_EQ(power->held_count(), 0u);  // the idle-sleep hold went with the exit
}

// The flag alone skips the question, which the running job would otherwise bring up.
TEST_F(QuitGate, ConfirmedQuitDoesNotAskEvenWithJobs) {
  build();
  set_activity(state->activity, true, 1, 1);
  state->quit_confirmed.store(true);  // as the self-test does before it ends the app
  const int code = run([&] {
    ASSERT_TRUE(app->request_terminate());
    ASSERT_TRUE(clock->wait_sleeps(1));
    clock->release();
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(app->dialogs_shown().empty());
}

// Without the globals the gate has no state to read, so the running job cannot raise a question
// and no pause is started. The driver needs no release() because nothing sleeps.
TEST_F(QuitGate, WithoutAppGlobalsOrOnceQuittingEveryQuitEndsAtOnce) {
  build(/*globals_set=*/false);
  set_activity(state->activity, true, 1, 0);
  EXPECT_EQ(run([&] { ASSERT_TRUE(app->request_terminate()); }), 0);
  EXPECT_TRUE(app->dialogs_shown().empty());
  EXPECT_TRUE(clock->requested().empty());
}

// The exit sets quitting and starts its delay, which stays held here. The terminate request ends
// the loop while that delay is pending, so the code 0 does not come from the delayed exit.
TEST_F(QuitGate, AQuitDuringTheExitPauseEndsAtOnceWithoutAsking) {
  build();
  set_activity(state->activity, true, 2, 0);
  const int code = run([&] {
    ASSERT_TRUE(app->exit(0));  // held back; quitting is set
    ASSERT_TRUE(clock->wait_sleeps(1));
    ASSERT_TRUE(app->request_terminate());  // answered "now"
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(app->dialogs_shown().empty());
  // The delayed exit finds the loop gone and falls back.
  clock->release();
  // The fallback is the callback that run() hands to the event handler. The delayed exit calls it
  // from outside this thread, hence the polling.
  EXPECT_TRUE(eventually([&] { return fallback_count() == 1; }));
}

class RunEvents : public WindowApp {};

// The first exit request is held and replaced by a delayed one, so its code 7 is lost. The running
// job is there for the idle-sleep hold, counted as one before the run and zero after it.
TEST_F(RunEvents, FirstExitRequestIsHeldHidesTheWindowAndExitsZeroAfterThePause) {
  build();
  set_activity(state->activity, true, 1, 0);
  ASSERT_EQ(power->held_count(), 1u);
  const int code = run([&] {
    ASSERT_TRUE(app->exit(7));
    ASSERT_TRUE(clock->wait_sleeps(1));
    sync();
    EXPECT_EQ(clock->requested(), std::vector<std::chrono::nanoseconds>{kExitDelay});
    EXPECT_TRUE(state->quitting.load());
    EXPECT_FALSE(main_record().visible);
    EXPECT_TRUE(app->post([] {}));  // still running
    clock->release();
  });
  EXPECT_EQ(code, 0);  // the delayed request, not the held one
  EXPECT_EQ(power->held_count(), 0u);
  EXPECT_EQ(log.lines().back(), "exit");
  EXPECT_EQ(fallback_count(), 0);
}

// A restart has to keep its code, so it is not held. The handler still hides the window and starts
// the delayed exit, which wakes after the loop has ended and has to use the fallback.
TEST_F(RunEvents, RestartCodeIsLetThroughAndTheDelayedExitFallsBack) {
  build();
  const int code = run([&] { ASSERT_TRUE(app->exit(platform::shell::kRestartExitCode)); });
  EXPECT_EQ(code, platform::shell::kRestartExitCode);
  EXPECT_TRUE(state->quitting.load());
  EXPECT_FALSE(main_record().visible);
  ASSERT_TRUE(clock->wait_sleeps(1));
  clock->release();
  EXPECT_TRUE(eventually([&] { return fallback_count() == 1; }));
}

// Once quitting is set, a further exit request passes with its own code, 5, while the delay of the
// first is still held.
TEST_F(RunEvents, SecondExitRequestGoesAhead) {
  build();
  const int code = run([&] {
    ASSERT_TRUE(app->exit(0));
    ASSERT_TRUE(clock->wait_sleeps(1));
    ASSERT_TRUE(app->exit(5));
  });
  EXPECT_EQ(code, 5);
  clock->release();
  EXPECT_TRUE(eventually([&] { return fallback_count() == 1; }));
}

TEST_F(RunEvents, ClosingParksOnceAndFocusOrReopenUnparks) {
  build();
  const int code = run([&] {
    ASSERT_TRUE(app->simulate_close_request(kMainWindowLabel));
    // The second close finds the window already parked and must add no log line; the full list at
    // the end would show it.
    ASSERT_TRUE(app->simulate_close_request(kMainWindowLabel));
    sync();
    auto r = main_record();
    EXPECT_TRUE(r.parked);
    EXPECT_FALSE(r.closed);
    EXPECT_TRUE(window_parked().load());

    // Focus lost while parked changes nothing; focus gained un-parks.
    ASSERT_TRUE(app->simulate_focus(kMainWindowLabel, false));
    sync();
    EXPECT_TRUE(main_record().parked);
    ASSERT_TRUE(app->simulate_focus(kMainWindowLabel, true));
    sync();
    r = main_record();
    EXPECT_FALSE(r.parked);
    EXPECT_TRUE(r.visible);
    EXPECT_TRUE(r.focused);

    // The app asked for again (reopen) un-parks too.
    ASSERT_TRUE(app->simulate_close_request(kMainWindowLabel));
    ASSERT_TRUE(app->simulate_reopen());
    sync();
    EXPECT_FALSE(main_record().parked);
    // Reopening a window that is not parked shows it without a log line.
    ASSERT_TRUE(app->simulate_reopen());
    sync();

    ASSERT_TRUE(app->request_terminate());
    ASSERT_TRUE(clock->wait_sleeps(1));
    clock->release();
  });
  EXPECT_EQ(code, 0);
  const std::string parked = "window closed \u2014 parked (engine keeps running, page stays active)";
  Lines lines = log.lines();
  lines.pop_back();  // "exit"
  // Two closes give one parked line, the focus gives one reopened, the next close and reopen give
  // one of each, and the last reopen gives none.
  EXPECT_EQ(lines, (Lines{"quit gate installed (applicationShouldTerminate:)", parked, "window reopened",
                          parked, "window reopened"}));
}

TEST_F(RunEvents, ParkTimerParksTheWindowAsIfClosed) {
  build();
  const int code = run([&] {
    park_after_timer(state->timers, app->weak_from_this(), 5);
    // The timer's wait goes through the gate clock as a sleep, so 5 seconds are recorded without
    // real time passing.
    ASSERT_TRUE(clock->wait_sleeps(1));
    EXPECT_EQ(clock->requested()[0], std::chrono::nanoseconds(5s));
    clock->release();
    // Releasing the clock wakes the timer, but the parking reaches the loop some time later, so
    // each poll syncs before it reads the record.
    EXPECT_TRUE(eventually([&] {
      sync();
      return main_record().parked;
    }));
    EXPECT_FALSE(main_record().closed);
    ASSERT_TRUE(app->request_terminate());
    // Sleeps are counted from the start of the test: the timer's wait is the first and the quit
    // pause the second.
    ASSERT_TRUE(clock->wait_sleeps(2));
    clock->release();
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(has_line(log.lines(), "window closed \u2014 parked (engine keeps running, page stays active)"));
}

// The whole text must be a number that fits 64 bits: a leading plus is accepted, while a minus, a
// space or a trailing unit is not. The last value is 2 to the power 64, one too large. Zero is a
// set value, unlike the empty text.
TEST(ParkAfterSeconds, ReadsWholeNumbersOnly) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> seconds;
  } cases[] = {{"5", 5}, {"+5", 5}, {"0", 0}, {"", std::nullopt}, {"5s", std::nullopt},
               {"-1", std::nullopt}, {" 5", std::nullopt}, {"18446744073709551616", std::nullopt}};
  for (const auto& c : cases) {
    platform::FakeEnv env;
    env.vars["QB_MAC_TEST_PARK_AFTER_S"] = c.value;
    EXPECT_EQ(test_park_after_seconds(env), c.seconds) << c.value;
  }
  platform::FakeEnv unset;
  EXPECT_EQ(test_park_after_seconds(unset), std::nullopt);
}

}  // namespace
}  // namespace app::testing
