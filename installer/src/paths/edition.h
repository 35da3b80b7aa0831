#pragma once
// What this installer build is: its version and the edition it installs. Compiled in; the
// manifest does not change them.
#include <string_view>

namespace installer {

inline constexpr std::string_view kInstallerVersion = "1.0.0";
inline constexpr std::string_view kPlatformId = "mac-m1";
// The system and processor the edition is made for ("{os}" and "{arch}" in path templates).
inline constexpr std::string_view kEditionOs = "macos";
inline constexpr std::string_view kEditionArch = "aarch64";

}  // namespace installer
