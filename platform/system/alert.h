#pragma once
// Alerts shown before or outside the window's event loop (fatal start-up errors and the like).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// True when a display is named (DISPLAY or WAYLAND_DISPLAY is set).
bool display_named();

// Shows a modal critical alert with `title`, `message` and `buttons` (the last one is the
// default, taken by Return) and blocks until the user answers. The texts are shown as data,
// never interpreted. Answers the label of the button pressed; nothing when no display is
// available (then nothing blocks) or the alert was closed without a button.
// Call on the main thread only.
std::optional<std::string> show_critical_alert(std::string_view title, std::string_view message,
                                               const std::vector<std::string>& buttons);

}  // namespace platform
