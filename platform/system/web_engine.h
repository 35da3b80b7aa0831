#pragma once
// The version of the system web engine the window's page runs in.
#include <string>

namespace platform {

// The web engine's version text ("18615.1.26" form), or empty when it cannot be read.
std::string web_engine_version();

}  // namespace platform
