#include "installer/src/main/stand_in.h"

namespace installer {

// platform/tools links its multi-call stand-ins in here (platform::tools::run_stand_in with the
// file name of argv[0]); until then every name is the installer's.
std::optional<int> run_stand_in_tool(int, char**) { return std::nullopt; }

}  // namespace installer
