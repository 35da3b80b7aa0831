#pragma once
// What installing one component needs: the folders to expand path templates against (a copy
// taken after its downloads), the engine and component its notes are logged for, the terminal
// flag and the programs' host. Built once per component by the install run; the methods read it
// only.
#include <string>
#include <string_view>

#include "installer/src/engine/engine.h"
#include "installer/src/paths/folders.h"
#include "installer/src/programs/program_runner.h"

namespace installer {

struct InstallCtx {
  Paths paths;
  Engine& engine;
  std::string component;
  bool quiet = false;  // notes are left out (a retried batch of packages)
  bool headless = false;
  CommandHost host;

  // A note of the methods: an "engine:log" line at level "info" for the component, unless quiet.
  void log(std::string_view text) const {
    if (!quiet) emit_log(engine, "info", component, text);
  }
};

}  // namespace installer
