#pragma once
// What the X server holds for a GTK window (kept apart: Xlib's macros clash with C++ names).
#include <optional>

typedef struct _GtkWidget GtkWidget;

namespace platform::shell {

// The number of rectangles in the window's input shape (0: clicks pass through).
int input_shape_rects(GtkWidget* widget);

// The X window behind a realized GTK window.
unsigned long x11_window_id(GtkWidget* widget);

// Destroys the X window behind a realized GTK window from a connection of its own, as another
// program could; false when the display cannot be opened.
bool destroy_from_another_client(GtkWidget* widget);

// While one lives, X errors of the default display are ignored instead of ending the process.
class IgnoredXErrors {
 public:
  IgnoredXErrors();
  ~IgnoredXErrors();
  IgnoredXErrors(const IgnoredXErrors&) = delete;
  IgnoredXErrors& operator=(const IgnoredXErrors&) = delete;
};

// The _NET_WM_WINDOW_OPACITY a compositor reads (0xffffffff is opaque), or nothing when unset.
std::optional<unsigned long> wm_opacity(GtkWidget* widget);

}  // namespace platform::shell
