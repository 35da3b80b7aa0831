#include "platform/system/alert.h"

#include "platform/shell/gtk_backend.h"

namespace platform {

bool display_named() { return shell::display_named(); }

std::optional<std::string> show_critical_alert(std::string_view title, std::string_view message,
                                               const std::vector<std::string>& buttons) {
  // Without a display nothing is loaded and nothing blocks.
  if (!display_named()) return std::nullopt;
  const shell::GtkBackend* gtk = shell::gtk_backend();
  if (!gtk) return std::nullopt;
  return gtk->critical_alert(title, message, buttons);
}

}  // namespace platform
