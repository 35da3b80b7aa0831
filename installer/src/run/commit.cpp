/*
 * Turns the user's selection into a running install. The chosen folder is recorded first, since
 * the jobs made later read the paths; then the plan replaces whatever prefetch had begun, and the
 * order and core set are stored before the install run that reads them is spawned.
 */
#include "installer/src/run/commit.h"

#include <set>

#include "base/text/strings.h"
#include "installer/src/run/fetch_jobs.h"
#include "installer/src/run/install_run.h"
#include "installer/src/engine/plan.h"

namespace installer {

base::Status engine_commit(const std::shared_ptr<Engine>& engine, const std::vector<std::string>& wanted,
                           const std::optional<std::string>& models_dir) {
  Engine& eng = *engine;
  // The exchange lets one caller through, even when two arrive together.
  if (eng.committed.exchange(true)) return base::err(base::ErrCode::exists, "Install already started");
  eng.committed_at_ms = static_cast<std::int64_t>(elapsed_ms(eng));
  if (models_dir) {
    const std::string folder(base::trim_unicode(*models_dir));
    // A blank folder keeps the current one.
    if (!folder.empty()) eng.paths.update([&](Paths& p) { p.models = folder; });
  }
  const Manifest manifest = manifest_snapshot(eng);
  const std::vector<std::string> plan = resolve_selection(manifest, wanted);

  // Only ids are collected under the lock, because engine_deselect takes the same lock itself.
  const std::set<std::string> with_jobs = eng.jobs.with([](std::map<std::string, std::shared_ptr<FetchJob>>& jobs) {
    std::set<std::string> ids;
    for (const auto& [key, job] : jobs) ids.insert(job->component);
    return ids;
  });
  for (const auto& id : with_jobs) {
    if (std::find(plan.begin(), plan.end(), id) == plan.end()) engine_deselect(engine, id);
  }

  const std::set<std::string> core = core_set(manifest, plan);
  const std::vector<std::string> order = core_first(plan, core);
  for (const auto& c : manifest.components) {
    if (std::find(order.begin(), order.end(), c.id) != order.end()) {
      set_phase(eng, c.id, Phase::queued, "Queued");
    } else {
      set_phase(eng, c.id, Phase::skipped, "Not selected");
    }
  }
  eng.order.set(order);
  eng.core.set(core);

  for (const auto& id : order) {
    // Jobs already started by prefetch come back unchanged and are not started again.
    for (const auto& job : ensure_jobs(eng, id, core.count(id) == 0)) start_fetch_job(engine, job);
  }
  spawn_install_run(engine, order);
  return base::ok_status();
}

}  // namespace installer
