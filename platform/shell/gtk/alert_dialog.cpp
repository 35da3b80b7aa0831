/*
 * Shows a modal GTK error dialog and turns the pressed button back into its label. Button
 * positions serve as response ids, which ties the loop that adds the buttons to the lookup after
 * the dialog closes.
 */
#include "platform/shell/gtk/alert_dialog.h"

#include <gtk/gtk.h>

#include <cstdlib>

#include "base/text/utf8.h"
#include "platform/shell/gtk_backend.h"

namespace platform::shell::gtk {

std::optional<std::string> critical_alert(std::string_view title, std::string_view message,
                                          const std::vector<std::string>& buttons) {
  // GTK is only initialised when a display is named: without one, gtk_init_check could still
  // try to reach a default display, and a headless start must not wait on anything.
  if (!display_named()) return std::nullopt;
  if (!gtk_init_check(nullptr, nullptr)) return std::nullopt;

  const std::string t = base::utf8_lossy(title);
  const std::string m = base::utf8_lossy(message);
  // Passing the text through %s keeps a percent sign in it from being read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE,
                                             "%s", t.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", m.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), t.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  std::vector<std::string> labels = buttons.empty() ? std::vector<std::string>{"OK"} : buttons;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const std::string label = base::utf8_lossy(labels[i]);
    gtk_dialog_add_button(GTK_DIALOG(dialog), label.c_str(), static_cast<gint>(i));
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), static_cast<gint>(labels.size() - 1));
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  // GTK's own responses are negative, such as the one for a closed window, so they give no label.
  // With Quit and Retry, 1 gives Retry; with no buttons passed, 0 gives OK.
  if (response < 0 || static_cast<std::size_t>(response) >= labels.size()) return std::nullopt;
  // This is the caller's own text, not the converted copy shown on the button, so it compares
  // equal to what was passed in.
  return labels[static_cast<std::size_t>(response)];
}

}  // namespace platform::shell::gtk
