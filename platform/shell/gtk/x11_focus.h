#pragma once
// X11 calls of the gtk backend, apart from its other code (Xlib's macros clash with C++ names).
// Elsewhere than on X11 they do nothing.
typedef struct _GtkWidget GtkWidget;

namespace platform::shell::gtk {

// Takes the keyboard focus away from `window` when it has it.
void give_up_keyboard_focus(GtkWidget* window);

// Watches for requests to the window manager to activate `window` (EWMH _NET_ACTIVE_WINDOW on the
// root window, as a task bar or pager sends when the user picks the window), which reach the
// window itself only when the manager can hand it the focus. `on_request(data)` runs on the main
// thread for each. The handle is null where nothing can be watched.
using ActivationCallback = void (*)(void* data);
struct ActivationWatch;
ActivationWatch* watch_activation_requests(GtkWidget* window, ActivationCallback on_request, void* data);
void unwatch_activation_requests(ActivationWatch* watch);

}  // namespace platform::shell::gtk
