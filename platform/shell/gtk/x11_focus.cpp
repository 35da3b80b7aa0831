#include "platform/shell/gtk/x11_focus.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace platform::shell::gtk {

void give_up_keyboard_focus(GtkWidget* window) {
  if (!window || !gtk_window_is_active(GTK_WINDOW(window))) return;
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gtk_widget_get_display(window);
  if (!GDK_IS_X11_DISPLAY(display)) return;
  // Back to the window under the pointer (or none), as when the user switches away.
  XSetInputFocus(GDK_DISPLAY_XDISPLAY(display), PointerRoot, RevertToPointerRoot, CurrentTime);
  XFlush(GDK_DISPLAY_XDISPLAY(display));
#endif
}

}  // namespace platform::shell::gtk
