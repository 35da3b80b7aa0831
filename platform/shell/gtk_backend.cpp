#include "platform/shell/gtk_backend.h"

#include <cstdlib>

#include "platform/plugins/plugin.h"

// Linked in when the program carries the backend's code itself; null otherwise.
extern "C" const platform::shell::GtkBackend* qb_shell_gtk_backend() __attribute__((weak));
// The module's bytes, when the program carries them inside its executable (the installer, which
// opens its window from any folder); null otherwise.
extern "C" const unsigned char qb_carried_shell_gtk[] __attribute__((weak));
extern "C" const unsigned char qb_carried_shell_gtk_end[] __attribute__((weak));

namespace platform::shell {
namespace {

Plugin<GtkBackend>& backend() {
  // Never destroyed: the module stays loaded until the process ends.
  static auto* p = new Plugin<GtkBackend>("qb-shell-gtk.so", "qb_shell_gtk_backend", qb_shell_gtk_backend,
                                          CarriedModule{qb_carried_shell_gtk, qb_carried_shell_gtk_end});
  return *p;
}

}  // namespace

std::string named_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return "";
}

bool display_named() { return !named_display().empty(); }

const GtkBackend* gtk_backend(std::string* error) { return backend().get(error); }

const GtkBackend* gtk_backend_if_loaded() { return backend().if_loaded(); }

}  // namespace platform::shell
