/*
 * Asks the X server through Xlib about the window behind a GTK widget. The widget functions go
 * from the widget to its GdkWindow and on to the XID, so the widget must be realized and GDK must
 * run on X11.
 */
#include "platform/tests/shell/x11_probe.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xatom.h>
#include <X11/extensions/shape.h>

namespace platform::shell {

unsigned long x11_window_id(GtkWidget* widget) { return GDK_WINDOW_XID(gtk_widget_get_window(widget)); }

int input_shape_rects(GtkWidget* widget) {
  GdkWindow* w = gtk_widget_get_window(widget);
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(GDK_WINDOW_XDISPLAY(w), GDK_WINDOW_XID(w), ShapeInput,
                                          &count, &ordering);
  if (rects) XFree(rects);
  return count;
}

bool destroy_from_another_client(GtkWidget* widget) {
  const Window id = GDK_WINDOW_XID(gtk_widget_get_window(widget));
  Display* other = XOpenDisplay(nullptr);
  if (!other) return false;
  XDestroyWindow(other, id);
  XCloseDisplay(other);  // sends the request
  return true;
}

IgnoredXErrors::IgnoredXErrors() { gdk_x11_display_error_trap_push(gdk_display_get_default()); }
// Needs no round trip: GDK drops errors from requests made inside the trap even when they arrive
// after the pop.
IgnoredXErrors::~IgnoredXErrors() { gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default()); }

std::optional<unsigned long> wm_opacity(GtkWidget* widget) {
  GdkWindow* w = gtk_widget_get_window(widget);
  Display* d = GDK_WINDOW_XDISPLAY(w);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  const Atom prop = XInternAtom(d, "_NET_WM_WINDOW_OPACITY", False);
  const int rc = XGetWindowProperty(d, GDK_WINDOW_XID(w), prop, 0, 1, False, XA_CARDINAL, &type,
                                    &format, &n, &after, &data);
  if (rc != Success || !data || n == 0) {
    // Xlib can hand back a buffer even for an empty property, so it is freed here too.
    if (data) XFree(data);
    return std::nullopt;
  }
  // Xlib returns 32-bit items as C longs, 8 bytes each on 64-bit Linux; the mask drops any sign
  // extension, so 0xffffffffffffffff reads as 0xffffffff.
  const unsigned long v = *reinterpret_cast<unsigned long*>(data) & 0xffffffffUL;
  XFree(data);
  return v;
}

}  // namespace platform::shell
