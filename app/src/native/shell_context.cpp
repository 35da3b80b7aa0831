/*
 * Embeds the placeholder page and the icon pixels in read-only data and builds the shell's
 * configuration from them. Labels mark both ends of each blob, compiled_assets() turns them into
 * views, and shell_context() checks the icon's size before copying both into the configuration.
 */
#include "app/src/native/shell_context.h"

#include "base/identity.h"

// The placeholder page and the icon pixels, taken in whole at build time (paths from the build).
asm(".section .rodata\n"
    ".balign 16\n"
    "qb_boot_index_html:\n"
    ".incbin \"" QB_BOOT_INDEX_HTML "\"\n"
    "qb_boot_index_html_end:\n"
    ".balign 16\n"
    "qb_icon_rgba:\n"
    ".incbin \"" QB_ICON_RGBA "\"\n"
    "qb_icon_rgba_end:\n"
    ".previous\n");
// These names must match the labels above. As arrays they stand for the label's address; declared
// as pointers they would read the blob's first bytes as an address.
extern "C" const char qb_boot_index_html[], qb_boot_index_html_end[];
extern "C" const char qb_icon_rgba[], qb_icon_rgba_end[];

namespace app {

CompiledAssets compiled_assets() {
  // .incbin adds no terminating zero, so the length is the distance between the two labels.
  return {std::string_view(qb_boot_index_html,
                           static_cast<std::size_t>(qb_boot_index_html_end - qb_boot_index_html)),
          std::string_view(qb_icon_rgba, static_cast<std::size_t>(qb_icon_rgba_end - qb_icon_rgba))};
}

base::Result<platform::shell::AppConfig> shell_context(const CompiledAssets& assets) {
  // 512 x 512 pixels of 4 bytes each make 1,048,576 bytes.
  constexpr std::size_t kIconBytes = std::size_t{kIconSize} * kIconSize * 4;
  if (assets.icon_rgba.size() != kIconBytes) {
    return base::err("the window icon has " + std::to_string(assets.icon_rgba.size()) +
                     " bytes, not " + std::to_string(kIconBytes));
  }
  platform::shell::AppConfig c;
  c.product_name = kProductName;
  c.main_binary_name = kMainBinaryName;
  c.version = base::kAppVersion;
  c.identifier = base::kAppBundleId;
  c.assets.emplace("/index.html", std::string(assets.index_html));
  c.icon = platform::shell::Icon{kIconSize, kIconSize, std::string(assets.icon_rgba)};
  return c;
}

}  // namespace app
