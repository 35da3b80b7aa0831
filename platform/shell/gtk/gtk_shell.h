#pragma once
// The shell on a display: GTK 3 windows holding WebKitGTK 4.1 web views, the GLib main loop as
// the event loop, GtkMessageDialog for message dialogs. Parking makes a window fully transparent
// (opacity 0) with an empty input shape, gives up the keyboard focus and refuses it while parked,
// so it stays mapped and its page stays "visible"; a request from the task bar to activate it is
// a reopen run event. Without a compositor the opacity is not applied: the window stays drawn.
#include <memory>
#include <mutex>
#include <set>

#include "platform/shell/shell.h"

typedef struct _GMainLoop GMainLoop;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitDownload WebKitDownload;
typedef struct _GtkWidget GtkWidget;

namespace platform::shell::gtk {

// True when a display is named in the environment (DISPLAY or WAYLAND_DISPLAY), without
// touching GTK.
bool display_named();

class GtkShellApp : public App {
 public:
  // Opens the display (GTK is left alone when none is named) and prepares the web context.
  // Builds on the calling thread, which becomes the main thread; runs `options.setup`.
  static base::Result<std::shared_ptr<GtkShellApp>> build(BuildOptions options);
  ~GtkShellApp() override;

  explicit GtkShellApp(AppConfig config);

 protected:
  void run_loop_impl() override;
  void quit_loop_impl() override;
  void wake_impl() override;
  base::Result<std::shared_ptr<Window>> create_window_impl(WindowOptions& options) override;
  void show_dialog_impl(const MessageDialog& dialog,
                        std::function<void(DialogAnswer)> answered) override;
  bool present_dialog_impl(const std::string& key) override;
  WebPreferences web_preferences_impl() const override;
  void open_dialog_impl(Window& parent, const OpenDialogRequest& request,
                        std::function<void(OpenDialogAnswer)> answered) override;

 private:
  base::Status init();
  static int on_wake(void* self);
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, void* self);

  GMainLoop* loop_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  std::mutex wake_mu_;
  unsigned wake_source_ = 0;
  std::set<GtkWidget*> dialogs_;
};

// For tests of this backend: the native widgets behind a window made by GtkShellApp (null for
// any other window).
GtkWidget* native_window(Window& window);
WebKitWebView* native_web_view(Window& window);

}  // namespace platform::shell::gtk
