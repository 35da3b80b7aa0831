#pragma once
// Commit: fixes the plan once per process. Records the models folder the user chose, resolves
// the selection, cancels downloads that fell out of the plan, computes the core set and the
// order (core first), marks every component queued or skipped, starts the plan's downloads (core
// first) and spawns the install run. Called from a command task or the terminal installer;
// it waits for nothing.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "installer/src/engine/engine.h"

namespace installer {

// Fails with "Install already started" on every call after the first, changing nothing.
base::Status engine_commit(const std::shared_ptr<Engine>& engine, const std::vector<std::string>& wanted,
                           const std::optional<std::string>& models_dir);

}  // namespace installer
