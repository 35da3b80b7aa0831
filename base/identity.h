#pragma once
// Identity shared by the app and the installer.
namespace base {
// Names the app's state dir (Library/Application Support/<id>) and its log folder.
inline constexpr const char* kAppBundleId = "com.corvantis.quellbrook-m1-m4";
inline constexpr const char* kAppVersion = "0.92.7";
}  // namespace base
