// corvantis-stand-ins: the stand-in tools as a program of their own, for tests and the demo.
// Started under a tool's name (through a link made by prepare_stand_in_dir) it is that tool;
// "corvantis-stand-ins TOOL ARGUMENTS..." runs TOOL.
#include <cstdio>
#include <string_view>

#include "platform/tools/stand_ins.h"

int main(int argc, char** argv) {
  std::string_view self = argc > 0 ? argv[0] : "";
  if (const auto slash = self.rfind('/'); slash != std::string_view::npos) self.remove_prefix(slash + 1);
  if (auto code = platform::tools::run_stand_in(self, argc, argv)) return *code;
  if (argc >= 2) {
    if (auto code = platform::tools::run_stand_in(argv[1], argc - 1, argv + 1)) return *code;
  }
  std::fputs("usage: corvantis-stand-ins <hdiutil|ditto|xattr|installer|osascript|open> [arguments...]\n", stderr);
  return 2;
}
