#include "platform/shell/web_engine.h"

#include "platform/shell/gtk_backend.h"
#include "web_engine_facts.inc"  // kBuiltWebEngineVersion, kBuiltWebEngineFeatures (generated)

namespace platform::shell {

std::string web_engine_version() {
  // With a display the engine will run: ask it. Without one, nothing is loaded for this.
  if (display_named()) {
    if (const GtkBackend* gtk = gtk_backend()) return gtk->web_engine_version();
  }
  return kBuiltWebEngineVersion;
}

std::vector<std::string> web_engine_feature_keys() {
  if (const GtkBackend* gtk = gtk_backend_if_loaded()) return gtk->web_engine_feature_keys();
  return std::vector<std::string>(kBuiltWebEngineFeatures.begin(), kBuiltWebEngineFeatures.end());
}

}  // namespace platform::shell
