#pragma once
// The desktop's own programs: opening URLs and the software updater.
#include <string>

namespace platform {

// Opens `url` with the desktop's handler (xdg-open), without waiting. False when the opener
// could not be started.
bool open_url(const std::string& url);

// Starts the system's software updater (where the web engine is updated), without waiting.
// False when there is none.
bool open_software_update();

}  // namespace platform
