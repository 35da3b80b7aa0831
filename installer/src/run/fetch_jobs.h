#pragma once
// The engine's fetch jobs: one per component and picked artifact, made once (ensure_jobs) and
// started once (start_fetch_job); prefetch starts the remote downloads of components marked
// `prefetch` early; deselecting a component cancels its started remote downloads and removes
// their partial files once each cancelled fetch has ended.
//
// Thread-safe: the job map's lock is held only to look up, insert, collect or remove entries,
// never while a task is spawned or awaited. Fetch and clean-up tasks run on the engine's run time
// and hold the engine until they end.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/task.h"
#include "installer/src/engine/engine.h"

namespace installer {

inline constexpr std::chrono::milliseconds kCleanupDelay{800};
// How long the clean-up waits for a cancelled fetch to end before it removes the files anyway.
inline constexpr std::chrono::minutes kCleanupWaitBound{10};

// The jobs of component `id`, one per artifact pick_artifacts selects, in that order: existing
// ones as they are (their background flag included), missing ones created. Empty for an id the
// manifest does not hold. Starts nothing.
std::vector<std::shared_ptr<FetchJob>> ensure_jobs(Engine& engine, std::string_view id, bool background);

// Spawns the job's fetch task unless it was started before; a remote foreground job is counted
// as a foreground transfer until its fetch ends.
void start_fetch_job(const std::shared_ptr<Engine>& engine, const std::shared_ptr<FetchJob>& job);

// Prefetch of `planned`: the page's ids expanded by the install plan (the required components,
// the ids and everything they require, in plan order). For each component marked `prefetch`,
// its jobs are made with its own background flag and the remote ones started; jobs of carried,
// cached or installed artifacts are made but left for commit to start.
void engine_prefetch(const std::shared_ptr<Engine>& engine, const std::vector<std::string>& planned);

// Cancels the component's started remote downloads, schedules the removal of their partial
// files (cleanup_after_cancel) and drops its started jobs from the map; unstarted jobs stay.
void engine_deselect(const std::shared_ptr<Engine>& engine, std::string_view id);

// Waits 800 ms and until the cancelled job's fetch has ended (at most 10 minutes), then removes
// the target and its side files, unless another job of the engine's map targets the same file
// (the component was selected anew, or another component carries the same file: they own it).
base::async::Task<void> cleanup_after_cancel(std::shared_ptr<Engine> engine, std::shared_ptr<FetchJob> job,
                                             std::string target);

}  // namespace installer
