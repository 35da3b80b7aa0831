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

struct ActivationWatch {
  GtkWidget* window = nullptr;
  ActivationCallback on_request = nullptr;
  void* data = nullptr;
#ifdef GDK_WINDOWING_X11
  GdkWindow* root = nullptr;
  Atom net_active_window = None;
#endif
};

#ifdef GDK_WINDOWING_X11
namespace {

GdkFilterReturn on_x_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  auto* watch = static_cast<ActivationWatch*>(data);
  const XEvent* e = static_cast<const XEvent*>(xevent);
  if (e->type != ClientMessage || e->xclient.message_type != watch->net_active_window) return GDK_FILTER_CONTINUE;
  GdkWindow* own = gtk_widget_get_window(watch->window);
  if (own && GDK_WINDOW_XID(own) == e->xclient.window) watch->on_request(watch->data);
  return GDK_FILTER_CONTINUE;
}

}  // namespace
#endif

ActivationWatch* watch_activation_requests(GtkWidget* window, ActivationCallback on_request, void* data) {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gtk_widget_get_display(window);
  if (!GDK_IS_X11_DISPLAY(display)) return nullptr;
  auto* watch = new ActivationWatch{window, on_request, data};
  watch->root = gdk_screen_get_root_window(gtk_widget_get_screen(window));
  watch->net_active_window = gdk_x11_get_xatom_by_name_for_display(display, "_NET_ACTIVE_WINDOW");
  // Such requests are sent to the root window for the manager; a client that also listens for
  // the root's substructure changes is given them too. Selected through GDK, which selects the
  // root's events anew from what it was asked for. The message names the window it is about, and
  // GDK files it under that window, so every event is looked at.
  gdk_window_set_events(watch->root, GdkEventMask(gdk_window_get_events(watch->root) | GDK_SUBSTRUCTURE_MASK));
  gdk_window_add_filter(nullptr, &on_x_event, watch);
  return watch;
#else
  (void)window;
  (void)on_request;
  (void)data;
  return nullptr;
#endif
}

void unwatch_activation_requests(ActivationWatch* watch) {
  if (!watch) return;
#ifdef GDK_WINDOWING_X11
  gdk_window_remove_filter(nullptr, &on_x_event, watch);
#endif
  delete watch;
}

}  // namespace platform::shell::gtk
