/*
 * Checks how reports of running jobs turn into a hold on idle sleep. set_activity takes each
 * beacon, updates the counts and the active flag, and has the power backend create or release the
 * hold; the watchdog ends the activity of a page that has gone silent. A fake backend records the
 * calls, a fake clock moves time by exact amounts, and the captured log is compared line by line.
 * Throughout, the hold must end up agreeing with the last known activity, even when beacons race
 * or a power call is slow.
 */
#include "app/src/native/app_state.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/tests/native/log_capture.h"
#include "platform/env/fake_env.h"
#include "tests/support/eventually.h"

namespace app {
namespace {
using Lines = std::vector<std::string>;

// The order of the fields matters: state is built from env, and a refers into state. The log
// capture comes last, so the expected lines start with the first beacon and not with anything
// logged while state was built.
class Activity : public ::testing::Test {
 protected:
  platform::FakeEnv env;
  std::shared_ptr<platform::FakePowerBackend> power = env.power_backend;
  std::shared_ptr<base::FakeClock> clock = env.fake_clock;
  AppState state{SystemFacts{}, env};
  ActivityState& a = state.activity;
  testing::LogCapture log;

  // Counts attempts, so a create that the backend refused is included.
  std::size_t creates() const {
    std::size_t n = 0;
    for (const auto& c : power->calls()) n += c.op == "create";
    return n;
  }
};

TEST_F(Activity, BusyBeaconsTakeOneHoldAndLogOnce) {
  set_activity(a, true, 1, 3);
  // Still busy: the counts change, but no second hold is taken and nothing is logged, so the line
  // below keeps the first beacon's numbers.
  set_activity(a, true, 2, 0);
  EXPECT_TRUE(idle_sleep_held(a));
  EXPECT_TRUE(a.active.load());
  ASSERT_EQ(power->calls().size(), 1u);
  EXPECT_EQ(power->calls()[0].type, "PreventUserIdleSystemSleep");
  EXPECT_EQ(power->calls()[0].name, "Quellbrook M1-M4: jobs running");
  EXPECT_EQ(a.counts.running, 2u);
  EXPECT_EQ(a.counts.queued, 0u);
  EXPECT_EQ(log.lines(), (Lines{"jobs active (1 running, 3 queued) \u2014 idle sleep held: true"}));
}

TEST_F(Activity, IdleAfterBusyReleasesTheHoldThenLogsIdle) {
  set_activity(a, true, 1, 0);
  set_activity(a, false, 0, 0);
  EXPECT_FALSE(idle_sleep_held(a));
  EXPECT_EQ(power->held_count(), 0u);
  EXPECT_EQ(log.lines(), (Lines{"jobs active (1 running, 0 queued) \u2014 idle sleep held: true",
                                "jobs idle \u2014 idle sleep released", "activity: idle"}));
}

TEST_F(Activity, IdleWhileIdleDoesNothing) {
  set_activity(a, false, 0, 0);
  set_activity(a, false, 0, 0);
  EXPECT_TRUE(power->calls().empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(Activity, RacingBeaconsNeverLeaveAHoldWithoutActivity) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      // Threads with odd and even t send opposite states in the same round. Their last beacons
      // differ as well, so either end state is possible and the checks below ask for agreement,
      // not for a value.
      for (int i = 0; i < 2000; ++i) set_activity(a, (i + t) % 2 == 0, 1, 0);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(idle_sleep_held(a), a.active.load());
  EXPECT_EQ(power->held_count(), idle_sleep_held(a) ? 1u : 0u);
}

// A power backend whose hold is taken only when the test lets it: a slow bus call.
class SlowPower : public platform::FakePowerBackend {
 public:
  // Good for one call per object: setting the promise or taking its future a second time would
  // throw.
  std::optional<std::uint32_t> create_assertion(std::string_view type, std::string_view name) override {
    entered.set_value();
    go.get_future().wait();
    return FakePowerBackend::create_assertion(type, name);
  }
  std::promise<void> entered, go;
};

// A beacon must not wait behind another's slow power call, and the hold still ends as the
// activity says once that call returns.
TEST_F(Activity, AnIdleBeaconDoesNotWaitForASlowHoldAndTheHoldEndsReleased) {
  auto slow = std::make_shared<SlowPower>();
  ActivityState act(slow, clock);
  auto entered = slow->entered.get_future();
  std::thread busy([&] { set_activity(act, true, 1, 0); });
  // Makes sure the busy beacon is inside the power call before the idle one is sent; otherwise the
  // idle one might simply come first.
  entered.wait();
  auto idle = std::async(std::launch::async, [&] {
    set_activity(act, false, 0, 0);
    return idle_sleep_held(act);
  });
  const bool answered = idle.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // The call is let go and the thread joined before the assertion. Returning early with the thread
  // still joinable would end the process, and the async future would block in its destructor if
  // the beacon were stuck.
  slow->go.set_value();
  busy.join();
  ASSERT_TRUE(answered) << "the idle beacon waited for the bus call";
  EXPECT_FALSE(idle.get());
  EXPECT_FALSE(idle_sleep_held(act));
  EXPECT_EQ(slow->held_count(), 0u) << "the hold taken late is given back at once";
  // One create and one release: the busy thread sees, once its call returns, that the activity has
  // ended meanwhile.
  ASSERT_EQ(slow->calls().size(), 2u);
  EXPECT_EQ(slow->calls()[1].op, "release");
}

TEST_F(Activity, WatchdogGivesBackAHoldFoundTakenWhileIdle) {
  set_activity(a, true, 1, 0);
  // Set directly, past set_activity, so the hold stays taken. No time passes, so the watchdog must
  // act on the mismatch and not on silence.
  a.active = false;  // as if an idle beacon had lost a race before the mend
  activity_watchdog_check(a);
  EXPECT_FALSE(idle_sleep_held(a));
  EXPECT_EQ(power->held_count(), 0u);
}

TEST_F(Activity, FailedAssertionIsRetriedByTheNextBusyBeacon) {
  power->set_fail_create(true);
  set_activity(a, true, 1, 0);
  EXPECT_FALSE(idle_sleep_held(a));
  EXPECT_TRUE(a.active.load());  // the quit gate still sees jobs
  power->set_fail_create(false);
  set_activity(a, true, 1, 0);
  EXPECT_TRUE(idle_sleep_held(a));
  EXPECT_EQ(creates(), 2u);
  // Idle after a busy page whose hold was never taken: nothing to release, still "activity: idle".
  power->set_fail_create(true);
  set_activity(a, false, 0, 0);
  // Busy is what the flag says, even with both counts at 0, so this beacon tries for a hold and
  // logs its failure.
  set_activity(a, true, 0, 0);
  set_activity(a, false, 0, 0);
  EXPECT_EQ(log.lines(), (Lines{"jobs active (1 running, 0 queued) \u2014 idle sleep held: false",
                                "jobs active (1 running, 0 queued) \u2014 idle sleep held: true",
                                "jobs idle \u2014 idle sleep released", "activity: idle",
                                "jobs active (0 running, 0 queued) \u2014 idle sleep held: false",
                                "activity: idle"}));
}

TEST_F(Activity, ReleaseAtExitDropsATakenHold) {
  set_activity(a, true, 1, 0);
  release_idle_sleep_hold(a);
  EXPECT_FALSE(idle_sleep_held(a));
  EXPECT_EQ(power->held_count(), 0u);
  // A second release finds no hold and makes no call: the two recorded are the create and the
  // first release.
  release_idle_sleep_hold(a);
  EXPECT_EQ(power->calls().size(), 2u);
}

TEST_F(Activity, WatchdogClearsASilentBusyPageAfterMoreThan180Seconds) {
  set_activity(a, true, 2, 1);
  clock->advance(std::chrono::seconds(180));
  activity_watchdog_check(a);
  EXPECT_TRUE(idle_sleep_held(a)) << "180 s exactly is not enough";
  // The limit is strict, and a single nanosecond past 180 s is enough to cross it.
  clock->advance(std::chrono::nanoseconds(1));
  activity_watchdog_check(a);
  EXPECT_FALSE(idle_sleep_held(a));
  EXPECT_FALSE(a.active.load());
  EXPECT_EQ(a.counts.running, 0u);
  const Lines lines = log.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "activity beacon silent for 3 min \u2014 treating jobs as stopped");
  // The clearing counts as the newest beacon, so a later look finds nothing to do.
  clock->advance(std::chrono::seconds(500));
  activity_watchdog_check(a);
  EXPECT_EQ(log.lines().size(), 4u);
}

// Silence matters only while jobs are reported, so an hour without a beacon on an idle page
// neither logs nor calls the backend.
TEST_F(Activity, WatchdogLeavesAnIdlePageAlone) {
  clock->advance(std::chrono::hours(1));
  activity_watchdog_check(a);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(power->calls().empty());
}

TEST_F(Activity, WatchdogOnTheTimersReleasesASilentBusyPageAndStopsWithThem) {
  set_activity(a, true, 1, 0);
  start_activity_watchdog(state);
  EXPECT_EQ(state.timers.pending(), 1u);
  // The steps add up to 240 s, past the 180 s limit. The outcome is then polled for, since the
  // timers need not have run their work by the time advance returns.
  for (int i = 0; i < 4; ++i) clock->advance(std::chrono::seconds(60));
  EXPECT_TRUE(testsupport::eventually([&] { return !idle_sleep_held(a); }));
  // The watchdog keeps looking until the timers stop.
  EXPECT_TRUE(testsupport::eventually([&] { return state.timers.pending() == 1u; }));
  // A watchdog that set itself up again after the stop would show as a pending timer.
  state.timers.stop();
  EXPECT_EQ(state.timers.pending(), 0u);
}

}  // namespace
}  // namespace app
