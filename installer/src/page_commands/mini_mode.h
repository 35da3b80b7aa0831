#pragma once
// Mini mode: the installer's window as a small always-on-top strip without a frame in the
// bottom-right corner of its monitor's work area while background components install, and back
// (frame restored, in front with the focus). The window changes are the shell's (made on the main thread); the command
// waits for each before the next and stops at the first that fails.
#include "base/result.h"
#include "platform/shell/shell.h"

namespace installer {

inline constexpr platform::shell::Size kMiniSize{400, 104};
inline constexpr platform::shell::Size kWindowSize{1180, 720};
inline constexpr platform::shell::Size kWindowMinSize{940, 620};
inline constexpr double kMiniMargin = 18;

// Where the strip's top-left corner goes on `monitor`, in physical pixels, for a window without a
// frame: each logical length times the scale, truncated toward zero, then in from the work area's
// right and bottom. The window is pinned there by its bottom-right corner (Anchor::bottom_right).
platform::shell::PhysicalPosition mini_position(const platform::shell::Monitor& monitor);

// Enters (`on`) or leaves mini mode. Blocks on the main thread's answers: call it from the
// blocking pool or a plain thread, never from the main thread.
base::Status set_mini(platform::shell::Window& window, bool on);

}  // namespace installer
