#pragma once
// The shell without a display: windows are records, the event loop is a task queue on the main
// thread, dialogs answer DialogAnswer::closed unless a test sets an answer. Tests drive the
// native side with the simulate_* calls, which reach the main thread like native events do.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/shell.h"

namespace platform::shell::headless {

struct HeadlessOptions {
  // What web_preferences() offers; unset: the real engine's feature list, no legacy setters.
  std::function<WebPreferences()> preferences;
  // The monitor every window is on; none: windows are on no monitor.
  std::optional<Monitor> monitor;
  // Serves the page of window `served_label` to a browser on a loopback port (browser_page.h).
  // Also on when QB_SHELL_SERVE_URL_FILE is set: the launch URL is written to that file (0600).
  bool serve_page = false;
  std::string served_label = "main";
};

class BrowserPage;

// A window as the headless backend keeps it.
struct WindowRecord {
  std::string label;
  std::string title;
  Size inner_size;
  std::optional<Size> min_inner_size;
  bool resizable = true;
  bool centered = true;
  bool visible = false;
  bool focused = false;
  bool parked = false;
  bool scripts_removed = false;
  bool closed = false;
  bool always_on_top = false;
  bool decorated = true;
  bool minimized = false;
  bool maximized = false;
  int drags = 0;                              // drags the page started
  std::optional<PhysicalPosition> position;   // set by set_position (centring clears it)
  Anchor anchor = Anchor::top_left;           // the corner `position` pins
  std::vector<std::string> operations;        // geometry and focus operations in order ("set_size 400x104", "focus")
  std::string url;                        // the page shown: the last load the handler allowed
  int reloads = 0;                        // reloads after the page ended
  std::string plain_page;                 // the plain page shown instead, when it was
  std::vector<std::string> refused;       // navigations the handler refused, in order
  std::vector<std::string> new_windows;   // new-window requests, in order (all refused)
  std::vector<std::pair<std::string, bool>> features;  // the preferences the window was made with
  std::vector<std::pair<std::string, bool>> legacy;
};

class HeadlessApp : public App {
 public:
  // Builds on the calling thread (the main thread) and runs `options.setup`.
  static base::Result<std::shared_ptr<HeadlessApp>> build(BuildOptions options,
                                                          HeadlessOptions headless = {});

  // A copy of the window's record (closed windows included), or nothing. Any thread.
  std::optional<WindowRecord> record(std::string_view label) const;
  // Every dialog shown so far, in order. Any thread.
  std::vector<MessageDialog> dialogs_shown() const;
  // The answer every later dialog gets. Any thread.
  void set_dialog_answer(DialogAnswer answer);
  // The open dialogs pages asked for, in order, and the answer every later one gets. Any thread.
  std::vector<OpenDialogRequest> open_dialogs_shown() const;
  void set_open_dialog_answer(OpenDialogAnswer answer);
  // Every event sent to the page of window `label`, in order. Any thread.
  std::vector<std::pair<std::string, nlohmann::json>> page_events(std::string_view label) const;

  // A page call from window `label`'s page, through the same path a page's invoke takes (the
  // envelope of page_commands.h). `answered` gets the answer once, on any thread. Any thread; false
  // (and no answer) when there is no such window or the loop has ended.
  bool invoke(const std::string& label, std::string envelope, std::function<void(PageAnswer)> answered);

  // The served page's launch URL (with its token), when the page is served.
  std::optional<std::string> page_url() const;

  ~HeadlessApp() override;

  // Native events, delivered on the main thread. Any thread; false when the loop has ended.
  bool simulate_close_request(const std::string& label);
  bool simulate_focus(const std::string& label, bool focused);
  bool simulate_reopen();
  bool simulate_navigation(const std::string& label, const std::string& url);
  bool simulate_new_window(const std::string& label, const std::string& url);
  bool simulate_download(const std::string& label, DownloadEvent event);
  bool simulate_page_end(const std::string& label, PageEndReason reason);

  explicit HeadlessApp(AppConfig config, HeadlessOptions headless);

 protected:
  void run_loop_impl() override;
  void quit_loop_impl() override;
  void wake_impl() override;
  base::Result<std::shared_ptr<Window>> create_window_impl(WindowOptions& options) override;
  void show_dialog_impl(const MessageDialog& dialog,
                        std::function<void(DialogAnswer)> answered) override;
  WebPreferences web_preferences_impl() const override;
  void open_dialog_impl(Window& parent, const OpenDialogRequest& request,
                        std::function<void(OpenDialogAnswer)> answered) override;

 private:
  friend class HeadlessWindow;
  template <class F>
  void update(const std::string& label, F&& change);

  HeadlessOptions headless_;
  std::unique_ptr<BrowserPage> browser_page_;  // set once in build(), before the loop runs

  std::mutex loop_mu_;
  std::condition_variable loop_cv_;
  bool woken_ = false;
  bool quit_ = false;

  mutable std::mutex records_mu_;
  std::vector<WindowRecord> records_;
  std::vector<MessageDialog> dialogs_;
  DialogAnswer answer_ = DialogAnswer::closed;
  std::vector<OpenDialogRequest> open_dialogs_;
  OpenDialogAnswer open_answer_;
  std::vector<std::pair<std::string, std::pair<std::string, nlohmann::json>>> events_;  // (label, event)
};

}  // namespace platform::shell::headless
