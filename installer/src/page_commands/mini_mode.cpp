#include "installer/src/page_commands/mini_mode.h"

#include <cstdint>

namespace installer {
namespace {

std::int32_t scaled(double logical, double scale) { return static_cast<std::int32_t>(logical * scale); }

}  // namespace

platform::shell::PhysicalPosition mini_position(const platform::shell::Monitor& m) {
  const std::int32_t w = scaled(kMiniSize.width, m.scale);
  const std::int32_t h = scaled(kMiniSize.height, m.scale);
  const std::int32_t margin = scaled(kMiniMargin, m.scale);
  return {m.x + m.width - w - margin, m.y + m.height - h - margin};
}

base::Status set_mini(platform::shell::Window& window, bool on) {
  if (on) {
    // The minimum goes before the window shrinks.
    if (auto st = window.set_min_size(std::nullopt); !st) return st;
    if (auto st = window.set_resizable(false); !st) return st;
    // The strip is the whole window: a title bar would sit outside the page's 104 px and push
    // the strip down; the page has its own drag region and a way back to the full window.
    if (auto st = window.set_decorations(false); !st) return st;
    if (auto st = window.set_size(kMiniSize); !st) return st;
    if (auto st = window.set_always_on_top(true); !st) return st;
    auto monitor = window.current_monitor();
    if (!monitor) return monitor.failure();
    if (!*monitor) return base::ok_status();  // no monitor: the strip stays where it is
    // Pinned by its bottom-right corner, so a border the window system keeps grows up and left
    // and the whole window stays inside the work area.
    return window.set_position(mini_position(**monitor), platform::shell::Anchor::bottom_right);
  }
  if (auto st = window.set_always_on_top(false); !st) return st;
  if (auto st = window.set_resizable(true); !st) return st;
  if (auto st = window.set_decorations(true); !st) return st;
  // The minimum comes back before the window grows.
  if (auto st = window.set_min_size(kWindowMinSize); !st) return st;
  if (auto st = window.set_size(kWindowSize); !st) return st;
  if (auto st = window.center(); !st) return st;
  // The full window comes back for the user (a key to seal, the done screen), so it comes in
  // front of the app that was opened meanwhile, with the keyboard focus.
  return window.set_focus();
}

}  // namespace installer
