#pragma once
// Stand-ins for the macOS command-line tools the installer runs by name: hdiutil, ditto, xattr,
// installer, osascript and open (README.md beside this file says what each does on Linux and
// which formats it reads). One executable carries them all: it is linked into a private folder
// under each tool's name, that folder goes on PATH, and the executable dispatches on the name it
// was started under.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace platform::tools {

inline constexpr std::array<std::string_view, 6> kStandInNames = {"hdiutil", "ditto", "xattr",
                                                                  "installer", "osascript", "open"};

// Runs the stand-in called `name` (the base name of the program as started) with main's argc and
// argv (argv[0] is the program's own name). Returns its exit code, or nothing when `name` is not a
// stand-in. Writes to standard output and error; blocks until the tool is done, never on a
// program it launches.
std::optional<int> run_stand_in(std::string_view name, int argc, char** argv);

// Makes `dir` a private folder (created with mode 0700; an existing one must be a real folder of
// this user and is set to 0700) holding one symbolic link per stand-in name, each pointing at
// `executable`. Links already there are replaced atomically, so a tool run at the same moment
// finds the old link or the new one. The error is the system's text for the failing step.
base::Status prepare_stand_in_dir(const std::filesystem::path& dir, const std::filesystem::path& executable);

// The PATH value `path` with `dir` placed just before its first standard system folder
// (/usr/local/sbin, /usr/local/bin, /usr/sbin, /usr/bin, /sbin, /bin): folders put first on PATH
// (a test's recording fakes) still win, and a system tool of the same name (Debian's `open`)
// never does. Earlier occurrences of `dir` are dropped; with no system folder `dir` goes last;
// an empty `path` stands for the standard folders.
std::string path_with_stand_ins(std::string_view path, std::string_view dir);

// This process's PATH set to path_with_stand_ins over its current value; the links in `dir` are
// used as they are (prepare_stand_in_dir points them). Changes the process's environment: call on
// the main thread before other threads exist.
base::Status put_stand_in_dir_on_path(const std::filesystem::path& dir);

}  // namespace platform::tools
