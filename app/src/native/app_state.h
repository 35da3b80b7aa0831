#pragma once
// The app-wide record: the machine's facts, the engine page's job activity (which drives the
// idle-sleep hold) and the flags of the quit sequence. Made once at start-up, shared by
// reference count, never replaced.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "app/src/native/system_facts.h"
#include "base/sync/clock.h"
#include "base/sync/scheduler.h"
#include "platform/env/env.h"
#include "platform/system/power.h"

namespace app {

// The page's activity as its beacons report it. Each lock guards only its own field and is held
// for one short step, never together with another.
struct ActivityState {
  ActivityState(std::shared_ptr<platform::PowerBackend> power, std::shared_ptr<base::Clock> clock);

  // The power calls run outside hold_lock: one thread at a time brings the hold in line with
  // `active` (`syncing`), and a caller that finds it busy marks `recheck` and leaves the rest
  // to it, so a slow bus call never holds up a beacon.
  struct Hold {
    bool held = false;
    std::uint32_t assertion_id = 0;
    bool syncing = false;
    bool recheck = false;
    bool closed = false;  // released for good at exit: never taken again
  };
  struct Counts {
    std::uint64_t running = 0;
    std::uint64_t queued = 0;
  };

  std::mutex hold_lock;
  Hold hold;  // the idle-sleep assertion, while it is taken
  std::mutex counts_lock;
  Counts counts;  // of the last beacon
  std::mutex beacon_lock;
  base::MonoTime last_beacon;  // the last beacon or watchdog clearing; creation time before
  std::atomic<bool> active{false};  // the last beacon said busy

  const std::shared_ptr<platform::PowerBackend> power;
  const std::shared_ptr<base::Clock> clock;
};

struct AppState {
  // The activity takes its power backend and clock from `env`, which outlives the state.
  AppState(SystemFacts facts, platform::Env& env);

  platform::Env& env;  // every call into the system: alerts, openers, power, the clock
  const SystemFacts facts;
  ActivityState activity;
  std::atomic<bool> page_selftest_reported{false};  // the page's diag report named "selftest"
  std::atomic<bool> quit_confirmed{false};          // the user (or the self-test) confirmed quitting
  std::atomic<bool> quitting{false};                // the quit is under way

  // The app's timers (the activity watchdog, the quit pauses, the park timer), on env's clock.
  // Last, so they stop before anything they use goes away.
  base::Scheduler timers;
};

// The app's record on this machine.
std::shared_ptr<AppState> make_app_state(platform::Env& env, SystemFacts facts);

inline constexpr const char* kIdleSleepAssertionType = "PreventUserIdleSystemSleep";
inline constexpr const char* kIdleSleepAssertionName = "Quellbrook M1-M4: jobs running";

// Records a beacon and takes the idle-sleep hold when the page turns busy, releases it when it
// turns idle. Any thread; may block on the power backend (a bus call, up to 3 s) while taking
// the hold, unless another thread is already at it; never waits behind another's call.
void set_activity(ActivityState& a, bool active, std::uint64_t running, std::uint64_t queued);
// Whether the idle-sleep hold is taken.
bool idle_sleep_held(ActivityState& a);
// Releases the hold if it is taken, and takes none from now on (at exit).
void release_idle_sleep_hold(ActivityState& a);

// One watchdog look: a busy page whose last beacon is more than 180 s old is treated as idle.
void activity_watchdog_check(ActivityState& a);
// The watchdog: a look every 60 s of the state's clock, on its timers, until they stop.
void start_activity_watchdog(AppState& state);

}  // namespace app
