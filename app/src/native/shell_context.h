#pragma once
// What the app hands to the shell when it builds the window program: its names and version, the
// one compiled-in page (a placeholder; the cockpit comes from the page server) and the default
// window icon. No window is declared here; the window setup creates "main".
#include <string_view>

#include "base/result.h"
#include "platform/shell/shell.h"

namespace app {

inline constexpr const char* kProductName = "Quellbrook M1-M4";
inline constexpr const char* kMainBinaryName = "quellbrook-z1u4";
inline constexpr int kIconSize = 512;

// The static data compiled into the program.
struct CompiledAssets {
  std::string_view index_html;  // the placeholder page, served as "/index.html"
  std::string_view icon_rgba;   // kIconSize x kIconSize RGBA pixels, from icons/icon.png
};
CompiledAssets compiled_assets();

// The application context. Fails only when the icon pixels are not the size they must be.
base::Result<platform::shell::AppConfig> shell_context(const CompiledAssets& assets);

}  // namespace app
