#pragma once
#include <string>
#include <string_view>

#include "platform/env/env.h"

namespace app {

// Logs "fatal: <message>", shows the critical alert "Quellbrook could not start" through `env`
// (nothing shows without a display) and ends the process with status 1. Main thread, during
// start-up.
[[noreturn]] void fatal_startup(platform::Env& env, std::string_view message);

// The alert's text: the message with double quotes turned into single quotes.
std::string fatal_alert_text(std::string_view message);

}  // namespace app
