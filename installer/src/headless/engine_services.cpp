#include "installer/src/headless/engine_services.h"

#include "installer/src/engine/fetch_jobs.h"

// Seam: key saving, the first mission and the launch come from areas merged beside this one.
// While they are not in the tree their steps are passed over (the run says so on standard
// error); once they are, this guard and the one in CMakeLists.txt can go.
#if __has_include("installer/src/keys/key_targets.h") && __has_include("installer/src/install/launch.h") && \
    __has_include("installer/src/engine/mission.h")
#define QB_INSTALLER_HAS_KEYS 1
#include "installer/src/engine/mission.h"
#include "installer/src/install/launch.h"
#include "installer/src/keys/key_targets.h"
#endif

namespace installer {

void attach_engine_services(const std::shared_ptr<Engine>& engine) {
  // The hooks get the engine by reference while the fetch jobs want it shared; a weak reference
  // keeps the engine from owning itself.
  const std::weak_ptr<Engine> weak = engine;
  engine->hooks.ensure_jobs = [](Engine& e, const std::string& id, bool background) {
    return ensure_jobs(e, id, background);
  };
  engine->hooks.start_fetch_job = [weak](Engine&, const std::shared_ptr<FetchJob>& job) {
    if (auto e = weak.lock()) start_fetch_job(e, job);
  };
  engine->hooks.deselect = [weak](Engine&, const std::string& id) {
    if (auto e = weak.lock()) engine_deselect(e, id);
  };
#ifdef QB_INSTALLER_HAS_KEYS
  set_key_hooks(*engine);
#endif
}

HeadlessServices default_headless_services() {
  HeadlessServices s;
  s.attach = attach_engine_services;
#ifdef QB_INSTALLER_HAS_KEYS
  s.store_keys = [](std::shared_ptr<Engine> engine,
                    std::vector<std::pair<std::string, std::string>> keys) -> base::async::Task<void> {
    auto storing = store_keys(*engine, std::move(keys), false);
    (void)co_await std::move(storing);
  };
  s.save_first_mission = [](const std::shared_ptr<Engine>& engine, const std::string& text,
                            std::optional<std::string> window) -> base::Status {
    auto saved = save_first_mission(engine, text, std::move(window));
    if (!saved) return saved.failure();
    return base::ok_status();
  };
  s.launch = [](std::shared_ptr<Engine> engine) -> base::async::Task<base::Result<std::string>> {
    auto launching = launch_installed_app(*engine);
    co_return co_await std::move(launching);
  };
#endif
  return s;
}

}  // namespace installer
