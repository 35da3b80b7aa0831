// Choosing the backend: a real window when a display can be opened, otherwise records.
#include "platform/shell/gtk_backend.h"
#include "platform/shell/headless/headless_shell.h"
#include "platform/shell/shell.h"

namespace platform::shell {

base::Result<std::shared_ptr<App>> build(BuildOptions options) {
  if (options.backend == Backend::gtk ||
      (options.backend == Backend::automatic && display_named())) {
    if (!display_named()) return base::err("no display: neither DISPLAY nor WAYLAND_DISPLAY is set");
    std::string why;
    const GtkBackend* gtk = gtk_backend(&why);
    base::Result<std::shared_ptr<App>> made = base::err(why);
    // The setup routine runs only once the backend stands, so a failed display leaves nothing
    // half made and the headless backend can take over.
    auto setup = std::move(options.setup);
    options.setup = nullptr;
    if (gtk) made = gtk->build(options);
    if (made) {
      std::shared_ptr<App> app = *made;
      if (auto st = app->run_setup(setup); !st) return base::err(st.error());
      return app;
    }
    if (options.backend == Backend::gtk) return base::err(made.error());
    options.setup = std::move(setup);
  }
  auto made = headless::HeadlessApp::build(std::move(options));
  if (!made) return base::err(made.error());
  return std::shared_ptr<App>(*made);
}

}  // namespace platform::shell
