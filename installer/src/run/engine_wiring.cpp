/*
 * Fills the engine's hooks with the fetch-job functions and the key hooks.
 */
#include "installer/src/run/engine_wiring.h"

#include "installer/src/run/fetch_jobs.h"
#include "installer/src/install/key_targets.h"

namespace installer {

void connect_engine(const std::shared_ptr<Engine>& engine) {
  // The engine owns these hooks, so a shared pointer captured in them would keep it alive forever.
  // Once it is gone, a call does nothing.
  std::weak_ptr<Engine> weak = engine;
  engine->hooks.ensure_jobs = [](Engine& e, const std::string& id, bool background) {
    return ensure_jobs(e, id, background);
  };
  engine->hooks.start_fetch_job = [weak](Engine&, const std::shared_ptr<FetchJob>& job) {
    if (auto e = weak.lock()) start_fetch_job(e, job);
  };
  engine->hooks.deselect = [weak](Engine&, const std::string& id) {
    if (auto e = weak.lock()) engine_deselect(e, id);
  };
  set_key_hooks(*engine);
}

}  // namespace installer
