#pragma once
// What the X server holds for a GTK window (kept apart: Xlib's macros clash with C++ names).
#include <optional>

typedef struct _GtkWidget GtkWidget;

namespace platform::shell {

// The number of rectangles in the window's input shape (0: clicks pass through).
int input_shape_rects(GtkWidget* widget);

// The X window behind a realized GTK window.
unsigned long x11_window_id(GtkWidget* widget);

// The _NET_WM_WINDOW_OPACITY a compositor reads (0xffffffff is opaque), or nothing when unset.
std::optional<unsigned long> wm_opacity(GtkWidget* widget);

}  // namespace platform::shell
