#pragma once
// The installer executable's entry: one program, five purposes chosen from the command line
// (administrator helper in serve or task-file mode, version line, help text, terminal installer,
// window installer). Runs on the main thread.
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "installer/src/command_line/args.h"
#include "installer/src/manifest/manifest.h"

namespace installer {

enum class Mode { elevated_serve, elevated_task, version, help, terminal, window };

struct ModeChoice {
  Mode mode = Mode::window;
  std::string task_file;  // elevated_task: the first value of --elevated-task
};

// The first mode flag that matches, in the fixed order: --elevated-serve, --elevated-task FILE,
// --version, --help, -h, --headless, --list; else the window.
ModeChoice choose_mode(const std::vector<std::string>& args);

// The brand's installerName when it is a JSON string, else "<platform name> Installer".
std::string window_title(const Manifest& manifest);

// Runs the mode `args` choose and answers the process's exit status. The helper modes read the
// process's standard input and write `out` and `err`. Modes whose part of the installer is not in
// this build end with a message on `err` and status 2.
int installer_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace installer
