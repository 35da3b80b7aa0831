#pragma once
// What the running WebKitGTK says about itself; any thread, no display needed.
#include <string>
#include <vector>

namespace platform::shell::gtk {

std::string webkit_version();                    // "major.minor.micro", e.g. "2.50.6"
std::vector<std::string> webkit_feature_keys();  // every feature switch, in the engine's order

}  // namespace platform::shell::gtk
