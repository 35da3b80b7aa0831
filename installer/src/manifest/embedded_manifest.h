#pragma once
// The release manifest of this installer's own edition, compiled in so that the installer can show
// and install its release without the network. The text is checked by the manifest reader when the
// installer is built (a text that does not read fails the build).
#include <string>
#include <string_view>

#include "installer/src/manifest/manifest.h"

namespace installer {

// The compiled-in JSON text.
std::string_view embedded_manifest_text();

// The compiled-in manifest. Never fails: a text that does not read is a fault of the build, and the
// program stops with "embedded manifest is validated at build time" and the reader's error.
Manifest load_embedded_manifest();

// The same for a given text (the compiled-in one above).
Manifest load_manifest_text_or_die(std::string_view text);

// The installer's title: the brand's installerName when it is a JSON string (also when empty),
// else "<platform name> Installer".
std::string installer_title(const Manifest& manifest);

}  // namespace installer
