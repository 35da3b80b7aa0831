#pragma once
// One executable, several programs: started through a link named after a macOS tool (hdiutil,
// ditto, ...), the installer acts as that tool's stand-in on Linux instead of installing.
#include <optional>

#include "platform/env/env.h"

namespace installer {

// The exit status of the stand-in tool named by argv[0]'s file name, or nothing when argv[0]
// names no stand-in (then the installer runs).
std::optional<int> run_stand_in_tool(int argc, char** argv);

// Puts "<cache>/tools" (tool_links_dir: the links under each tool's name) on PATH before the
// first system folder, so the tools the installer runs by name are found; the links themselves
// are pointed at this executable by the install once it holds the install lock. Changes the
// process's environment: call on the main thread before any other thread starts. Without an
// executable path PATH is left as it is (the tools must then be on PATH already); the reason goes
// to standard error.
void put_stand_ins_on_path(platform::Env& env);

}  // namespace installer
