#pragma once
// X11 calls of the gtk backend, apart from its other code (Xlib's macros clash with C++ names).
typedef struct _GtkWidget GtkWidget;

namespace platform::shell::gtk {

// Takes the keyboard focus away from `window` when it has it (X11 only; elsewhere nothing).
void give_up_keyboard_focus(GtkWidget* window);

}  // namespace platform::shell::gtk
