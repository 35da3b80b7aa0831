#pragma once
// A test's view of the X server the app draws on (xvfb-run's DISPLAY): finding the app's window
// by its title, closing and focusing it as a window manager would, reading its opacity, and
// taking a picture of it. Kept apart from the tests: Xlib's macros clash with C++ names.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testsupport::x11 {

// A mapped top-level window titled `title`, or nothing.
std::optional<unsigned long> find_window(const std::string& title);

// Asks the window to close (WM_DELETE_WINDOW), as a window's close button does.
bool request_close(unsigned long window);
// Gives the window the keyboard focus, as switching to the app does.
bool focus(unsigned long window);
// The _NET_WM_WINDOW_OPACITY a compositor reads (0xffffffff is opaque), nothing when unset.
std::optional<unsigned long> opacity(unsigned long window);

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // 3 bytes a pixel, rows top to bottom
};
std::optional<Picture> capture(unsigned long window);
bool save_png(const Picture& picture, const std::string& path);

// Pictures of the window titled `title` from the moment it is found until its page has drawn
// (more than 8 colours), taken one after another for at most `seconds`.
struct FirstPaint {
  std::optional<Picture> page;  // the first picture showing the page, if one came
  int before_page = 0;          // pictures taken before it
  int light_before_page = 0;    // ... of which had a light pixel (a channel above 0x40)
};
FirstPaint watch_first_paint(const std::string& title, int seconds = 60);

}  // namespace testsupport::x11
