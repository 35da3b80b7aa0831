#include "app/src/native/app_state.h"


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

namespace {

// Brings the hold in line with the activity; the power calls run outside the lock (see Hold).
void sync_hold(ActivityState& a) {
  std::unique_lock<std::mutex> g(a.hold_lock);
  if (a.hold.syncing) {
    a.hold.recheck = true;
    return;
  }
  a.hold.syncing = true;
  // One attempt to take the hold per request: a backend that refuses is not asked again until
  // the next beacon.
  bool may_take = true;
  for (;;) {
    if (a.hold.recheck) {
      a.hold.recheck = false;
      may_take = true;
    }
    const bool want = a.active.load() && !a.hold.closed;
    if (want == a.hold.held) break;
    if (want) {
      if (!may_take) break;
      may_take = false;
      g.unlock();
      const auto id = a.power->create_assertion(kIdleSleepAssertionType, kIdleSleepAssertionName);
      ActivityState::Counts counts;
      {
        std::lock_guard<std::mutex> cg(a.counts_lock);
        counts = a.counts;
      }
      g.lock();
      if (id) {
        a.hold.held = true;
        a.hold.assertion_id = *id;
      }
      logf("jobs active ({} running, {} queued) \u2014 idle sleep held: {}", counts.running, counts.queued,
           id ? "true" : "false");
    } else {
      const std::uint32_t id = a.hold.assertion_id;
      const bool quiet = a.hold.closed;
      a.hold.held = false;
      g.unlock();
      a.power->release_assertion(id);
      if (!quiet) log_line("jobs idle \u2014 idle sleep released");
      g.lock();
    }
  }
  a.hold.syncing = false;
}

}  // namespace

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
  // The hold follows the activity as it is after every call: two beacons racing (busy and idle)
  // never leave the hold taken while nothing is active.
  sync_hold(a);
  if (!active && was_active) log_line("activity: idle");
}

bool idle_sleep_held(ActivityState& a) {
  std::lock_guard<std::mutex> g(a.hold_lock);
  return a.hold.held;
}

void release_idle_sleep_hold(ActivityState& a) {
  {
    std::lock_guard<std::mutex> g(a.hold_lock);
    a.hold.closed = true;
  }
  sync_hold(a);
}

void activity_watchdog_check(ActivityState& a) {
  base::MonoTime last;
  {
    std::lock_guard<std::mutex> g(a.beacon_lock);
    last = a.last_beacon;
  }
  if (a.clock->now() - last > kBeaconSilence && a.active.load()) {
    log_line("activity beacon silent for 3 min \u2014 treating jobs as stopped");
    set_activity(a, false, 0, 0);
    return;
  }
  // A hold left taken while nothing is active is given back.
  if (!a.active.load()) sync_hold(a);
}

void start_activity_watchdog(AppState& state) {
  // The timers stop before the activity goes.
  state.timers.every(kWatchdogPeriod, [a = &state.activity] {
    activity_watchdog_check(*a);
    return true;
  });
}

}  // namespace app
