/*
 * Keeps the idle-sleep hold in step with the reported job activity. set_activity records a report
 * and then takes or releases the power assertion; the watchdog calls the same function with "idle"
 * once reports have been silent too long. The beacon time, the counts and the hold have a mutex
 * each, and set_activity takes them one after another, never nested, while the active flag is
 * atomic and read without a lock.
 */
#include "app/src/shell/app_state.h"


#include "app/src/common/log.h"

namespace app {
namespace {
constexpr auto kWatchdogPeriod = std::chrono::seconds(60);
constexpr auto kBeaconSilence = std::chrono::seconds(180);
}  // namespace

ActivityState::ActivityState(std::shared_ptr<platform::PowerBackend> power_backend,
                             std::shared_ptr<base::Clock> c)
    : last_beacon(c->now()), power(std::move(power_backend)), clock(std::move(c)) {}

AppState::AppState(SystemFacts f, platform::Env& e)
    : env(e), facts(std::move(f)), activity(e.power(), e.clock()), timers(e.clock()) {}

std::shared_ptr<AppState> make_app_state(platform::Env& env, SystemFacts facts) {
  return std::make_shared<AppState>(std::move(facts), env);
}

void set_activity(ActivityState& a, bool active, std::uint64_t running, std::uint64_t queued) {
  const bool was_active = a.active.exchange(active);
  {
    std::lock_guard<std::mutex> g(a.beacon_lock);
    a.last_beacon = a.clock->now();
  }
  {
    std::lock_guard<std::mutex> g(a.counts_lock);
    a.counts = {running, queued};
  }
  // The hold follows the activity as it is now, read under the hold lock: two beacons racing
  // (busy and idle) must never leave the hold taken while nothing is active.
  std::lock_guard<std::mutex> g(a.hold_lock);
  const bool now_active = a.active.load();
  if (active && now_active) {
    // Repeated busy reports end here, so one assertion at most is held. After a failed create the
    // hold stays clear, and the next busy report tries again.
    if (a.hold.held) return;
    if (auto id = a.power->create_assertion(kIdleSleepAssertionType, kIdleSleepAssertionName)) {
      a.hold = {true, *id};
    }
    logf("jobs active ({} running, {} queued) \u2014 idle sleep held: {}", running, queued,
         a.hold.held ? "true" : "false");
    return;
  }
  // A busy report also gets here when an idle one cleared the flag in between; it then gives back
  // any hold instead of taking one.
  if (!now_active && a.hold.held) {
    a.hold.held = false;
    a.power->release_assertion(a.hold.assertion_id);
    log_line("jobs idle \u2014 idle sleep released");
  }
  if (!active && was_active) log_line("activity: idle");
}

bool idle_sleep_held(ActivityState& a) {
  std::lock_guard<std::mutex> g(a.hold_lock);
  return a.hold.held;
}

void release_idle_sleep_hold(ActivityState& a) {
  std::lock_guard<std::mutex> g(a.hold_lock);
  if (a.hold.held) a.power->release_assertion(a.hold.assertion_id);
  // Clearing the flag makes a second call harmless: the same assertion id is not released twice.
  a.hold.held = false;
}

void activity_watchdog_check(ActivityState& a) {
  base::MonoTime last;
  {
    std::lock_guard<std::mutex> g(a.beacon_lock);
    last = a.last_beacon;
  }
  // The silence must exceed 180 seconds; exactly 180 is still accepted.
  if (a.clock->now() - last > kBeaconSilence && a.active.load()) {
    log_line("activity beacon silent for 3 min \u2014 treating jobs as stopped");
    // set_activity locks beacon_lock itself, which is why the time was copied in a scope of its
    // own: calling it with that mutex held would deadlock. It also renews the beacon time.
    set_activity(a, false, 0, 0);
    return;
  }
  // A hold left taken while nothing is active is given back.
  if (!a.active.load()) {
    std::lock_guard<std::mutex> g(a.hold_lock);
    // Activity is read again under the hold lock, since a busy report may have arrived after the
    // first look and needs the hold.
    if (a.hold.held && !a.active.load()) {
      a.hold.held = false;
      a.power->release_assertion(a.hold.assertion_id);
      log_line("jobs idle \u2014 idle sleep released");
    }
  }
}

void start_activity_watchdog(AppState& state) {
  // The timers stop before the activity goes.
  state.timers.every(kWatchdogPeriod, [a = &state.activity] {
    activity_watchdog_check(*a);
    return true;
  });
}

}  // namespace app
