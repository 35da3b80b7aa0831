#include "platform/system/web_engine.h"

namespace platform {

// The web view layer does not report a version in the engine's branch form yet, so the app
// treats the version as unreadable (and warns) until it does.
std::string web_engine_version() { return {}; }

}  // namespace platform
