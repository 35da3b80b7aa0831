/*
 * Fills the table of calls through which a headless run connects the engine, stores keys, saves
 * the first mission and launches the app, fitting each function to the table's signature.
 */
#include "installer/src/run/mission.h"
#include "installer/src/headless/headless_run.h"
#include "installer/src/install/launch.h"
#include "installer/src/install/key_targets.h"
#include "installer/src/run/engine_wiring.h"

namespace installer {

HeadlessServices default_headless_services() {
  HeadlessServices s;
  s.attach = connect_engine;
  // The lambda captures nothing and takes the engine by value, so the coroutine frame shares
  // ownership and `*engine` stays valid across the await.
  s.store_keys = [](std::shared_ptr<Engine> engine,
                    std::vector<std::pair<std::string, std::string>> keys) -> base::async::Task<void> {
    auto storing = store_keys(*engine, std::move(keys), false);
    (void)co_await std::move(storing);
  };
  s.save_first_mission = [](const std::shared_ptr<Engine>& engine, const std::string& text,
                            std::optional<std::string> window) -> base::Status {
    // Only a failure is passed on; the value of a successful save is dropped.
    auto saved = save_first_mission(engine, text, std::move(window));
    if (!saved) return saved.failure();
    return base::ok_status();
  };
  s.launch = [](std::shared_ptr<Engine> engine) -> base::async::Task<base::Result<std::string>> {
    auto launching = launch_installed_app(*engine);
    co_return co_await std::move(launching);
  };
  return s;
}

}  // namespace installer
