#pragma once
// Connects a freshly built engine to the work of the neighbouring areas it calls through its hooks
// (the fetch jobs, the key-save job and the JSON merge of post-install steps). Whoever builds an engine (the window program, the terminal installer)
// calls it right after build_engine_context, before any command or task uses the engine.
#include <memory>

#include "installer/src/engine/engine.h"

namespace installer {

// The hooks hold the engine only weakly: they never keep it alive.
void connect_engine(const std::shared_ptr<Engine>& engine);

}  // namespace installer
