#pragma once
// The work of neighbouring areas that an installer front end hands its engine and calls itself:
// the fetch jobs behind the engine's hooks, and (for the terminal) keys, mission and launch.
#include <memory>

#include "installer/src/engine/engine.h"
#include "installer/src/headless/headless_run.h"

namespace installer {

// Sets the engine's hooks to this build's fetch jobs (and key saving once it is built in). Call
// once, right after build_engine_context, before any command or commit.
void attach_engine_services(const std::shared_ptr<Engine>& engine);

}  // namespace installer
