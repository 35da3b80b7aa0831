#include "installer/src/run/install_start.h"

#include <optional>
#include <string>

#include "installer/src/paths/install_lock.h"
#include "platform/tools/stand_ins.h"

namespace installer {
namespace {

// From now on the tools this install runs by name are its own file's: no other copy points them
// elsewhere while the engine holds the lock. Why that failed, if it did.
std::optional<std::string> point_tool_links(Engine& engine, const Paths& paths) {
  const auto exe = engine.env.executable_path();
  if (!exe) return std::nullopt;  // said at start-up
  const std::string dir = tool_links_dir(paths);
  if (auto pointed = platform::tools::prepare_stand_in_dir(dir, *exe); !pointed.ok()) {
    return "tools: " + dir + ": " + pointed.error();
  }
  return std::nullopt;
}

}  // namespace

base::Status claim_install(Engine& engine) {
  const std::optional<std::string>& damaged = engine.payload.damaged;
  if (damaged && env_text(engine.env, "CORVANTIS_OFFLINE")) {
    return base::err(base::ErrCode::invalid, damaged_installer_text(*damaged));
  }
  bool taken_now = false;
  std::optional<std::string> tools_failed;
  const base::Status held = engine.install_lock.with([&](std::shared_ptr<base::FileLock>& lock) -> base::Status {
    if (lock) return base::ok_status();
    const Paths paths = paths_snapshot(engine);
    auto taken = take_install_lock(engine.env, paths);
    if (!taken) return taken.failure();
    lock = std::move(*taken);
    taken_now = true;
    // Before any other claim of this engine returns: a claim that finds the lock held may go on
    // to install at once.
    if (engine.owns_tool_links) tools_failed = point_tool_links(engine, paths);
    return base::ok_status();
  });
  if (tools_failed) emit_log(engine, "warn", std::nullopt, *tools_failed);
  if (taken_now && damaged) emit_log(engine, "warn", std::nullopt, damaged_installer_text(*damaged));
  return held;
}

}  // namespace installer
