// Choosing the backend: a real window when a display is named, records when none is.
#include "platform/shell/gtk_backend.h"
#include "platform/shell/headless/headless_shell.h"
#include "platform/shell/shell.h"

namespace platform::shell {

base::Result<std::shared_ptr<App>> build(BuildOptions options) {
  if (options.backend == Backend::gtk ||
      (options.backend == Backend::automatic && display_named())) {
    if (!display_named()) return base::err("no display: neither DISPLAY nor WAYLAND_DISPLAY is set");
    // A display that is named but cannot be opened (or a backend that cannot be loaded) fails the
    // build: running without a window there would leave the user with nothing on screen and no
    // word why.
    std::string why;
    const GtkBackend* gtk = gtk_backend(&why);
    if (!gtk) return base::err(why);
    // The setup routine runs only once the backend stands, so a failed display leaves nothing
    // half made.
    auto setup = std::move(options.setup);
    options.setup = nullptr;
    auto made = gtk->build(options);
    if (!made) return base::err(made.error());
    std::shared_ptr<App> app = *made;
    if (auto st = app->run_setup(setup); !st) return base::err(st.error());
    return app;
  }
  auto made = headless::HeadlessApp::build(std::move(options));
  if (!made) return base::err(made.error());
  return std::shared_ptr<App>(*made);
}

}  // namespace platform::shell
