/*
 * Keeps the engine's map of fetch jobs and starts, cancels and cleans up after them. A job is made
 * by ensure_jobs, run by start_fetch_job and shared through the map, so prefetch and the install
 * run wait on the same download. Deselecting raises a job's cancel flag, hands its files to a
 * delayed clean-up task and takes it out of the map, which leaves room for a new job if the
 * component is chosen again.
 */
#include "installer/src/run/fetch_jobs.h"

#include "installer/src/fetch/fetch_artifact.h"
#include "installer/src/paths/download.h"

namespace installer {
namespace {

using JobMap = std::map<std::string, std::shared_ptr<FetchJob>>;

bool is_remote(const FetchJob& job) { return job.source.kind == ArtifactSource::Kind::remote; }

}  // namespace

std::vector<std::shared_ptr<FetchJob>> ensure_jobs(Engine& engine, std::string_view id, bool background) {
  const Manifest manifest = manifest_snapshot(engine);
  const Paths paths = paths_snapshot(engine);
  const Component* component = find_component(manifest, id);
  if (!component) return {};
  // Lookup and insertion share one locked section, so two callers asking at once get the same job
  // and not one each.
  return engine.jobs.with([&](JobMap& jobs) {
    std::vector<std::shared_ptr<FetchJob>> out;
    for (const Artifact& artifact : pick_artifacts(engine.env, engine.payload, manifest, *component, paths)) {
      auto& slot = jobs[job_key(component->id, artifact.file)];
      // The lookup has already inserted an empty slot; it is filled here before the lock is
      // released. `background` matters only for a job made now.
      if (!slot) {
        ArtifactSource source = artifact_state(engine.env, engine.payload, manifest, artifact, paths);
        slot = make_fetch_job(engine.env, engine.payload, component->id, artifact, std::move(source), background);
      }
      out.push_back(slot);
    }
    return out;
  });
}

void start_fetch_job(const std::shared_ptr<Engine>& engine, const std::shared_ptr<FetchJob>& job) {
  // The first caller sets the flag and goes on; later ones find it set and leave.
  if (job->started.exchange(true)) return;
  const bool counted = is_remote(*job) && !job->background;
  // Counted before the task is spawned, so the count is up by the time the fetch begins; the task
  // is told through `counted` whether it was.
  if (counted) count_foreground_transfer(*engine);
  (void)engine->runtime.spawn(fetch_task(engine, job, counted));
}

void engine_prefetch(const std::shared_ptr<Engine>& engine, const std::vector<std::string>& planned) {
  const Manifest manifest = manifest_snapshot(*engine);
  for (const auto& id : planned) {
    const Component* component = find_component(manifest, id);
    if (!component || !component->prefetch) continue;
    for (const auto& job : ensure_jobs(*engine, id, component->background)) {
      if (is_remote(*job)) start_fetch_job(engine, job);
    }
  }
}

void engine_deselect(const std::shared_ptr<Engine>& engine, std::string_view id) {
  // The shared pointers keep the jobs alive after they leave the map, and the lock is free again
  // before tasks are spawned.
  const auto mine = engine->jobs.with([&](JobMap& jobs) {
    std::vector<std::shared_ptr<FetchJob>> out;
    for (const auto& [key, job] : jobs) {
      if (job->component == id) out.push_back(job);
    }
    return out;
  });
  const Paths paths = paths_snapshot(*engine);
  const Manifest manifest = manifest_snapshot(*engine);
  for (const auto& job : mine) {
    if (!is_remote(*job) || !job->started.load()) continue;
    // Raised before the clean-up is spawned, because that task waits for the fetch to end.
    job->counters->cancel = true;
    auto target = artifact_target_path(engine->env, manifest.platform.channel, job->artifact, paths);
    if (target) (void)engine->runtime.spawn(cleanup_after_cancel(engine, job, *target));
  }
  engine->jobs.with([&](JobMap& jobs) {
    // A started job left in the map would be handed out again by ensure_jobs, and start_fetch_job
    // would refuse to run it a second time.
    std::erase_if(jobs, [&](const auto& entry) { return entry.second->component == id && entry.second->started.load(); });
  });
}

base::async::Task<void> cleanup_after_cancel(std::shared_ptr<Engine> engine, std::shared_ptr<FetchJob> job,
                                             std::string target) {
  (void)co_await engine->runtime.sleep(kCleanupDelay);
  // A fetch that still runs could write its .part or record again after they were removed.
  auto ended = [](const std::optional<FetchOutcome>& v) { return v.has_value(); };
  auto waiting = job->result.wait_until(ended);
  (void)co_await engine->runtime.with_timeout(std::move(waiting), kCleanupWaitBound);

  // Looked up only after the wait, so that a job made in the meantime is seen. The file name
  // narrows the list under the lock; the full target paths are compared outside it.
  const auto others = engine->jobs.with([&](JobMap& jobs) {
    std::vector<std::shared_ptr<FetchJob>> out;
    for (const auto& [key, other] : jobs) {
      if (other != job && other->artifact.file == job->artifact.file) {
        out.push_back(other);
      }
    }
    return out;
  });
  const Paths paths = paths_snapshot(*engine);
  const Manifest manifest = manifest_snapshot(*engine);
  for (const auto& other : others) {
    const auto theirs = artifact_target_path(engine->env, manifest.platform.channel, other->artifact, paths);
    if (theirs && *theirs == target) co_return;
  }
  auto drop = [&env = engine->env, target] { Download(target).remove_all(env.files()); };
  (void)co_await engine->runtime.blocking(std::move(drop));
}

}  // namespace installer
