#pragma once
// One executable, several programs: started through a link named after a macOS tool (hdiutil,
// ditto, ...), the installer acts as that tool's stand-in on Linux instead of installing.
#include <optional>

namespace installer {

// The exit status of the stand-in tool named by argv[0]'s file name, or nothing when argv[0]
// names no stand-in (then the installer runs).
std::optional<int> run_stand_in_tool(int argc, char** argv);

}  // namespace installer
