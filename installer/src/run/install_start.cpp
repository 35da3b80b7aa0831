#include "installer/src/run/install_start.h"

#include "installer/src/paths/install_lock.h"

namespace installer {

base::Status claim_install(Engine& engine) {
  const std::optional<std::string>& damaged = engine.payload.damaged;
  if (damaged && env_text(engine.env, "CORVANTIS_OFFLINE")) {
    return base::err(base::ErrCode::invalid, damaged_installer_text(*damaged));
  }
  bool taken_now = false;
  const base::Status held = engine.install_lock.with([&](std::shared_ptr<base::FileLock>& lock) -> base::Status {
    if (lock) return base::ok_status();
    auto taken = take_install_lock(engine.env, paths_snapshot(engine));
    if (!taken) return taken.failure();
    lock = std::move(*taken);
    taken_now = true;
    return base::ok_status();
  });
  if (taken_now && damaged) emit_log(engine, "warn", std::nullopt, damaged_installer_text(*damaged));
  return held;
}

}  // namespace installer
