#pragma once
// What installing one component needs: the folders to expand path templates against (a copy
// taken after its downloads), where the methods' notes go (the install run turns them into
// "engine:log" lines at level "info" for the component), the terminal flag and the programs'
// host. Built once per component by the install run; the methods read it only.
#include <functional>
#include <string>
#include <string_view>

#include "installer/src/programs/program_runner.h"
#include "installer/src/paths/folders.h"

namespace installer {

struct InstallCtx {
  Paths paths;
  std::function<void(std::string_view)> log;
  bool headless = false;
  CommandHost host;
};

}  // namespace installer
