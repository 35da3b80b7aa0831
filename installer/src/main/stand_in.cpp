#include "installer/src/main/stand_in.h"

#include <iostream>
#include <string_view>

#include "installer/src/paths/folders.h"
#include "installer/src/paths/install_lock.h"
#include "platform/tools/stand_ins.h"

namespace installer {

std::optional<int> run_stand_in_tool(int argc, char** argv) {
  std::string_view self = argc > 0 && argv[0] ? argv[0] : "";
  if (const auto slash = self.rfind('/'); slash != std::string_view::npos) self.remove_prefix(slash + 1);
  return platform::tools::run_stand_in(self, argc, argv);
}

void put_stand_ins_on_path(platform::Env& env) {
  if (!env.executable_path()) {
    std::cerr << "  ! tools: this program's own path is unknown; hdiutil, ditto and the rest must be on PATH\n";
    return;
  }
  // Only the folder goes on PATH here: its links are pointed by the install that holds the install
  // lock, once it holds it (claim_install); until then they stay as another copy set them.
  const std::filesystem::path dir = tool_links_dir(build_paths(env, ""));
  if (auto put = platform::tools::put_stand_in_dir_on_path(dir); !put.ok()) {
    std::cerr << "  ! tools: " << dir.string() << ": " << put.error() << "\n";
  }
}

}  // namespace installer
