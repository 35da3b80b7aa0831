#pragma once
// Facts about the web engine the windows use (WebKitGTK), readable without a display. Once the
// window backend is loaded (a display is named) they come from the running engine; a start
// without a display loads no engine, and they are those of the WebKitGTK this program was built
// with (read from it at build time).
#include <string>
#include <vector>

namespace platform::shell {

// The engine's version as "major.minor.micro" (WebKitGTK's own numbering, e.g. "2.50.6"). With
// a display named this loads the window backend.
std::string web_engine_version();

// The keys of every feature switch the engine lists, in its order. Never loads the backend.
std::vector<std::string> web_engine_feature_keys();

}  // namespace platform::shell
