/*
 * Parses the compiled-in text with the same parse_manifest the build step uses, and ends the
 * process on failure so that callers need no error path.
 */
#include "installer/src/manifest/embedded_manifest.h"

#include <cstdio>
#include <cstdlib>

#include "installer/src/manifest/manifest_reader.h"

namespace installer {

Manifest load_manifest_text_or_die(std::string_view text) {
  auto m = parse_manifest(text);
  if (!m) {
    std::fprintf(stderr, "embedded manifest is validated at build time: %s\n", m.error().c_str());
    std::fflush(stderr);
    std::abort();
  }
  return std::move(*m);
}

Manifest load_embedded_manifest() { return load_manifest_text_or_die(embedded_manifest_text()); }

std::string installer_title(const Manifest& manifest) {
  // brand is a null JSON value when the manifest leaves it out; the platform's name then makes the
  // title.
  if (manifest.brand.is_object()) {
    const auto it = manifest.brand.find("installerName");
    if (it != manifest.brand.end() && it->is_string()) return it->get<std::string>();
  }
  return manifest.platform.name + " Installer";
}

}  // namespace installer
