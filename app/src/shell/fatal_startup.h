#pragma once
#include <string>
#include <string_view>

namespace app {

// Logs "fatal: <message>", shows the critical alert "Quellbrook could not start" (when a display
// is there) and ends the process with status 1. Main thread, during start-up.
[[noreturn]] void fatal_startup(std::string_view message);

// The alert's text: the message with double quotes turned into single quotes.
std::string fatal_alert_text(std::string_view message);

}  // namespace app
