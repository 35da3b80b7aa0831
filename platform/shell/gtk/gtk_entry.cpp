// The window backend's entry point, looked up by gtk_backend.cpp when the module is loaded.
#include "platform/shell/gtk/alert_dialog.h"
#include "platform/shell/gtk/gtk_shell.h"
#include "platform/shell/gtk/webkit_facts.h"
#include "platform/shell/gtk_backend.h"

namespace platform::shell::gtk {
namespace {

base::Result<std::shared_ptr<App>> build_app(BuildOptions options) {
  auto made = GtkShellApp::build(std::move(options));
  if (!made) return base::err(made.error());
  return std::shared_ptr<App>(*made);
}

const GtkBackend kBackend{&build_app, &webkit_version, &webkit_feature_keys, &critical_alert};

}  // namespace
}  // namespace platform::shell::gtk

extern "C" __attribute__((visibility("default"))) const platform::shell::GtkBackend* qb_shell_gtk_backend() {
  return &platform::shell::gtk::kBackend;
}
