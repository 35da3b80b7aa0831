#pragma once
// Facts about the web engine the windows use (WebKitGTK), readable without a display.
#include <string>
#include <vector>

namespace platform::shell {

// The engine's version as "major.minor.micro" (WebKitGTK's own numbering, e.g. "2.50.6").
std::string web_engine_version();

// The keys of every feature switch the engine lists, in its order.
std::vector<std::string> web_engine_feature_keys();

}  // namespace platform::shell
