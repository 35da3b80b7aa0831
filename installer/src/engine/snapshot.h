#pragma once
// The progress snapshot: one row per manifest component (phase shown, message, bytes, rate, time
// left, time spent), totals over what is not skipped and over the core set, the engine's three
// flags and a change signature. The tick task builds one every 100 ms and emits "engine:tick"
// when the signature changed, else on every 10th tick.
//
// build_snapshot may run on several tasks at once (the tick, the snapshot command, the terminal's
// progress loop); it takes the engine's locks one at a time and holds none while emitting. The
// rate meters are the only state it changes. After a launch, once everything is done, it asks the
// system whether the opened app runs (a read of the process table).
#include <chrono>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/async/task.h"
#include "installer/src/engine/engine.h"
#include "installer/src/engine/progress.h"

namespace installer {

Snapshot build_snapshot(Engine& engine);

// A try of a download that moved no byte for this long is said to be stalled; one that moved none
// for kRateGoneAfter has a rate of 0 (and so no time left).
inline constexpr std::chrono::seconds kStallAfter{10};
inline constexpr std::chrono::seconds kRateGoneAfter{2};

// The page's form: {allDone, allDoneAt, appInPlace, appRunning, committed, committedAt, comps:
// [{done, elapsedMs, eta, id, lastTry, msg, phase, rate, retry, stalled, total, verified}], core:
// {done, eta, rate, total}, coreReady, keys: {afterLaunch, error, providers, seq, state},
// launched, sig, t, totals: {done, eta, rate, total}}; rates and times left in whole units, a
// time left null when it cannot be told; lastTry: a stalled try is its download's last; retry
// null unless a download waits between tries, else {in: seconds to the next try, next: its
// number, of: the number of tries, why: the failed try's cause}; committedAt and allDoneAt in ms
// like t, null before; appRunning: the app bundle the launch opened runs (told once everything is
// done, false before); keys: how the last
// saved keys fared ("none", "pending", "sealed", "failed" with its error), never a key itself.
nlohmann::json snapshot_json(const Snapshot& snapshot);

// Every 100 ms of the engine's clock: build a snapshot, emit it when its signature differs from
// the last emitted one or 10 ticks passed since. Ends when the engine is gone.
base::async::Task<void> engine_tick_task(std::weak_ptr<Engine> engine);

}  // namespace installer
