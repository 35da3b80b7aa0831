#pragma once
// App bundles on Linux: which program a bundle runs, where bundles are looked up by name, and
// which running processes belong to a bundle (found through /proc). Reads the file system and
// /proc afresh on every call; no state.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace platform::tools {

// The CFBundleExecutable string of an XML property list, or nothing when the text holds none.
std::optional<std::string> plist_bundle_executable(std::string_view plist);

// The program `bundle` (a "<Name>.app" folder) runs: Contents/MacOS/<CFBundleExecutable of
// Contents/Info.plist> when the list names one, else the only executable file in Contents/MacOS.
// A name that would leave Contents/MacOS, a missing program and an ambiguous folder are errors.
base::Result<std::filesystem::path> bundle_executable(const std::filesystem::path& bundle);

// The folders `open -a` searches, in order: the sandbox's Applications folder (<sandbox>/home/
// Applications) when `sandbox` is not empty, /Applications, then <home>/Applications when `home`
// is not empty.
std::vector<std::filesystem::path> application_folders(std::string_view home, std::string_view sandbox);

// Processes of this user whose program is the executable of a bundle named `app_name` (any
// ".../<app_name>.app/Contents/MacOS/<program>"), this process excluded.
std::vector<int> processes_of_app(std::string_view app_name);

// Processes of this user running the program at `executable` (a canonical path).
std::vector<int> processes_running(const std::filesystem::path& executable);

// True once `pid` has ended (gone, or a zombie waiting to be reaped).
bool process_ended(int pid);

}  // namespace platform::tools
