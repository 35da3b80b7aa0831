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
  const auto exe = env.executable_path();
  if (!exe) {
    std::cerr << "  ! tools: this program's own path is unknown; hdiutil, ditto and the rest must be on PATH\n";
    return;
  }
  const Paths paths = build_paths(env, "");
  const std::filesystem::path dir = std::filesystem::path(paths.cache) / "tools";
  // A copy that installs from this home or sandbox runs its tools through these links, to its own
  // file, which another installer file must not take from under it (it may be deleted once this
  // copy has ended): then the links are used as they are.
  const auto lock = take_install_lock(env, paths);
  if (!lock && lock.code() == base::ErrCode::busy) {
    (void)platform::tools::put_stand_in_dir_on_path(dir);
    return;
  }
  (void)env.files().create_dirs(dir.parent_path(), 0777);  // use_stand_ins says what is missing
  if (auto used = platform::tools::use_stand_ins(dir, *exe); !used.ok()) {
    std::cerr << "  ! tools: " << dir.string() << ": " << used.error() << "\n";
  }
}

}  // namespace installer
