#include "installer/src/main/stand_in.h"

#include <string_view>

#include "platform/tools/stand_ins.h"

namespace installer {

std::optional<int> run_stand_in_tool(int argc, char** argv) {
  std::string_view self = argc > 0 && argv[0] ? argv[0] : "";
  if (const auto slash = self.rfind('/'); slash != std::string_view::npos) self.remove_prefix(slash + 1);
  return platform::tools::run_stand_in(self, argc, argv);
}

}  // namespace installer
