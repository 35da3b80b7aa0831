#pragma once
// The critical alert on GTK, part of the window backend (gtk_backend.h): show_critical_alert
// (platform/system/alert.h) reaches it through the backend only when a display is named.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::shell::gtk {

// Main thread only; blocks until the user answers. The label of the button pressed, nothing
// when GTK cannot open the display or the alert was closed without a button.
std::optional<std::string> critical_alert(std::string_view title, std::string_view message,
                                          const std::vector<std::string>& buttons);

}  // namespace platform::shell::gtk
