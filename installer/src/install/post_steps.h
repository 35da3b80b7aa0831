#pragma once
// A component's post-install steps, in manifest order: merge settings into another program's
// JSON file (writeJson), run a command (directly or as administrator), wait for a local service
// to answer over HTTP (health). Each step shows as the component's `configuring` phase with its
// label; a failing step fails the component unless it is optional (then a "warn" line).
//
// Runs on the install run's task and suspends it while a command runs, a request is out or
// between health attempts; file merging runs on the blocking pool.
#include <string>

#include <nlohmann/json.hpp>

#include "base/async/task.h"
#include "base/result.h"
#include "installer/src/engine/engine.h"
#include "installer/src/install/install_ctx.h"

namespace installer {

// `done` unchanged when no required step failed, else "<label>: <why>" of the first required
// step that failed (later steps are not run).
base::async::Task<base::Result<std::string>> run_post_steps(std::string done, Engine& engine,
                                                            const Component& component, const InstallCtx& ctx);

// `value` with every string at any depth expanded as a path template; member names are kept.
nlohmann::json expand_json_paths(platform::Env& env, const nlohmann::json& value, const Paths& paths);

}  // namespace installer
