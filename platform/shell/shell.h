#pragma once
// The web-view application shell: one event loop on the main thread, windows that each hold one
// web view, message dialogs, run and window events, and the quit question. Programs see only
// this header; a backend (gtk/ for a real window, headless/ when there is no display) supplies
// the native half through the protected *_impl hooks, while the shared rules (task queue, exit
// and terminate requests, close prevention, dialog answers) live once, here.
//
// Threads: "main thread" is the thread that called build(); the setup routine, every handler
// (run, window, navigation, new-window, download events) and every posted task run on it.
// Methods marked "any thread" may be called from anywhere; window operations called off the main
// thread are carried to it and wait for their outcome, at most kMainCallLimit (then they fail
// with a timeout; never call them from a thread the main thread is waiting for).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/sync/clock.h"
#include "base/sync/thread_pool.h"
#include "platform/shell/page_commands.h"

namespace platform::shell {

class App;
class Window;

// An exit request with this code is the shell's own restart request.
inline constexpr int kRestartExitCode = 2147483647;

// The scheme under which a window loads the compiled-in assets of AppConfig:
// "qbapp://localhost/index.html".
inline constexpr std::string_view kAssetScheme = "qbapp";
// True for an address of the compiled-in assets ("qbapp://localhost/..."): the program's own
// pages, the only ones that get the page commands.
bool is_asset_url(std::string_view url);

// ---- Application configuration (compiled in by the program) --------------------------------

struct Icon {
  int width = 0;
  int height = 0;
  std::string rgba;  // width * height * 4 bytes, rows top to bottom
};

struct AppConfig {
  std::string product_name;      // shown as the application's name
  std::string main_binary_name;  // the executable inside the bundle
  std::string version;
  std::string identifier;  // reverse-domain name; names the web engine's data folders
  // Compiled-in page assets by path ("/index.html"), served under kAssetScheme.
  std::map<std::string, std::string, std::less<>> assets;
  std::optional<Icon> icon;  // the default window icon
  // The page command object for pages of the assets (page_commands.h); off without a global name.
  PageCommandsConfig page_commands;
  // Sent with every asset as its Content-Security-Policy; none when empty.
  std::string content_security_policy;
};

// ---- Events ---------------------------------------------------------------------------------

enum class RunEventKind {
  exit_requested,  // exit() was called, or the last window closed; may be prevented
  exit,            // the event loop has ended; posts fail from now on
  reopen,          // the user asked for the app again while it runs
};

class RunEvent {
 public:
  RunEvent(RunEventKind kind, std::optional<int> code) : kind_(kind), code_(code) {}
  RunEventKind kind() const { return kind_; }
  // exit_requested: the code asked for; nothing when the request came from the last window
  // closing. exit: the code the loop ends with.
  std::optional<int> exit_code() const { return code_; }
  // exit_requested only: keep the loop running.
  void prevent_exit() { prevented_ = true; }
  bool exit_prevented() const { return prevented_; }

 private:
  RunEventKind kind_;
  std::optional<int> code_;
  bool prevented_ = false;
};

enum class WindowEventKind {
  close_requested,  // the user (or the window system) asked to close; may be prevented
  focused,          // focus gained or lost, see WindowEvent::focused()
  page_ended,       // the window's web process ended, see WindowEvent::page_end()
};

// Why a window's web process ended.
enum class PageEndReason {
  crashed,        // it crashed, or something outside killed it
  out_of_memory,  // the engine ended it for using too much memory
  ended_by_shell, // the shell itself ended it
};
// "crashed", "ran out of memory", "was ended by the program".
std::string_view page_end_reason_text(PageEndReason reason);

// A page that ends is brought back: the shell reloads it, unless this is the
// kPageEndsBeforePlainPage-th end within kPageEndSpan; then it shows the window's plain page
// (WindowOptions::page_lost_text) instead of reloading in a loop. The plain page stays: a later
// end shows it again, until the program loads a page (Window::load_url).
inline constexpr int kPageEndsBeforePlainPage = 3;
inline constexpr std::chrono::seconds kPageEndSpan{60};

struct PageEnd {
  PageEndReason reason = PageEndReason::crashed;
  bool reloaded = true;  // false: the plain page shows
  int ends_within_span = 1;  // this one included
};

// One line for a program's log: "the web process crashed; the page is reloaded", or, when the
// plain page shows, "...; 3 ends within a minute: the page is not reloaded again" ("...; the
// page is not reloaded again" for an end of the plain page's own, fewer within the minute).
std::string page_end_log_text(const PageEnd& end);

class WindowEvent {
 public:
  WindowEvent(WindowEventKind kind, bool focused) : kind_(kind), focused_(focused) {}
  explicit WindowEvent(PageEnd end) : kind_(WindowEventKind::page_ended), focused_(false), page_end_(end) {}
  WindowEventKind kind() const { return kind_; }
  bool focused() const { return focused_; }
  // page_ended only: what happened and what the shell did about it.
  const PageEnd& page_end() const { return page_end_; }
  // close_requested only: the window stays.
  void prevent_close() { prevented_ = true; }
  bool close_prevented() const { return prevented_; }

 private:
  WindowEventKind kind_;
  bool focused_;
  PageEnd page_end_;
  bool prevented_ = false;
};

using RunEventHandler = std::function<void(App&, RunEvent&)>;
using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;

// The should-terminate question (asked on every quit request: a signal, the session ending,
// request_terminate()). `later` keeps the request open until reply_should_terminate().
enum class TerminateReply { now, cancel, later };
using ShouldTerminateHook = std::function<TerminateReply(App&)>;

// ---- Web view handlers ----------------------------------------------------------------------

// Every navigation of the window's own page (the first URL and load_url() included), asked before
// it starts: true lets it load, false refuses it, and a refused one never reaches the network or
// disturbs the page. Without a handler everything loads. Frames the page embeds load unasked, as
// the page asks: a frame, object or embed element of the page (or of a frame of it the page can
// read) loading its address. A frame of another origin navigating itself is asked like the page.
// A redirect hop is not asked; the address a main-frame load ends at is, when it was not asked.
using NavigationHandler = std::function<bool(const std::string& url)>;
// A request to open a new window (a link with a target, a page script's window.open, as far as
// the engine's pop-up rules let the script ask). The shell never opens one.
using NewWindowHandler = std::function<void(const std::string& url)>;

struct DownloadEvent {
  enum class Kind { requested, finished };
  Kind kind = Kind::requested;
  std::string url;
  std::optional<std::filesystem::path> destination;  // finished: where the file went, when known
  bool success = false;                              // finished: the file is complete
};
// requested: false cancels the download. finished: the answer is ignored.
using DownloadHandler = std::function<bool(const DownloadEvent&)>;

// The web engine's feature switches for a window, prepared before the window is created.
// Filled by App::web_preferences() with what this engine offers.
class WebPreferences {
 public:
  WebPreferences() = default;
  WebPreferences(std::optional<std::vector<std::string>> feature_keys,
                 std::vector<std::string> legacy_setters)
      : feature_keys_(std::move(feature_keys)), legacy_setters_(std::move(legacy_setters)) {}

  // The engine's feature keys in its own order; nothing when it offers no feature list.
  const std::optional<std::vector<std::string>>& feature_keys() const { return feature_keys_; }
  // Records a value for a listed feature; false (nothing recorded) for an unknown key.
  bool set_feature(std::string_view key, bool enabled);
  // Older named switches the engine still takes; WebKitGTK has none.
  bool has_legacy_setter(std::string_view name) const;
  bool set_legacy(std::string_view name, bool enabled);

  const std::vector<std::pair<std::string, bool>>& features_set() const { return features_set_; }
  const std::vector<std::pair<std::string, bool>>& legacy_set() const { return legacy_set_; }

 private:
  std::optional<std::vector<std::string>> feature_keys_;
  std::vector<std::string> legacy_setters_;
  std::vector<std::pair<std::string, bool>> features_set_;
  std::vector<std::pair<std::string, bool>> legacy_set_;
};

// True when the engine's feature key names the setting `wanted`: equal, or equal to `wanted`
// without a trailing "Enabled" (WebKitGTK lists "WebGPU" for "WebGPUEnabled").
bool feature_key_matches(std::string_view engine_key, std::string_view wanted);

struct Size {
  double width = 0;
  double height = 0;
};

// The corner of a window's outer frame that a position pins (Window::set_position).
enum class Anchor {
  top_left,      // the frame's top-left corner lands at the position
  // The frame's bottom-right corner lands where the content's would if the content's top-left
  // were at the position with no frame: whatever frame the window system adds (now or later)
  // grows up and to the left, so a window placed against a corner stays there, frame included.
  bottom_right,
};

struct WindowOptions {
  std::string label;  // unique among the app's windows
  std::string title;
  std::string url;    // the first page
  Size inner_size{800, 600};             // logical points
  std::optional<Size> min_inner_size;    // logical points
  bool resizable = true;
  bool centered = true;  // placed in the middle of the screen when created
  bool visible = true;
  bool focused = true;
  // 0xRRGGBBAA: the window's colour from its first paint on, behind the page and behind the
  // plain page.
  std::optional<std::uint32_t> background_rgba;
  // The text of the plain page shown when the page keeps ending (PageEnd); paragraphs apart by
  // blank lines. A short default when empty.
  std::string page_lost_text;
  WebPreferences preferences;
  NavigationHandler on_navigation;
  NewWindowHandler on_new_window;
  DownloadHandler on_download;
};

// ---- Dialogs --------------------------------------------------------------------------------

enum class DialogKind { info, warning, error };

// The answer: the first (confirming) button, the second (cancelling) button, or neither (the
// dialog was closed another way, or could not be shown).
enum class DialogAnswer { ok, cancel, closed };

// The confirming button is the first one, the default (and drawn as such) and the focused one, so
// Return answers it.
struct MessageDialog {
  DialogKind kind = DialogKind::info;
  std::string title;
  std::string message;
  std::string ok_label = "OK";
  std::string cancel_label;  // empty: one button only
  // While a dialog with this key (when not empty) is showing, another one with the same key is
  // not shown: the showing one is brought to the front instead, and only its answer comes.
  std::string key;
};

using DialogAnswerHandler = std::function<void(DialogAnswer)>;

// ---- Windows --------------------------------------------------------------------------------

// One window with one web view. Owned by its App (which keeps it until it closes); handles stay
// valid after closing, and their operations then fail with "window closed".
class Window : public std::enable_shared_from_this<Window> {
 public:
  virtual ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& label() const { return label_; }
  App& app() const { return app_; }
  bool closed() const { return closed_.load(); }

  // Replaces the window-event handler. Any thread.
  void on_event(WindowEventHandler handler);

  // Any thread (carried to the main thread).
  base::Status show();
  base::Status hide();
  base::Status set_focus();

  // Parked: fully transparent and click-through, without the keyboard focus and not taking it
  // (a window manager does not hand it back), yet still shown to the window system, so the page
  // keeps running as a visible page; the user picking it from outside (the task bar) is a reopen
  // run event. Un-parked: opaque, clickable and focusable again.
  base::Status set_parked(bool parked);
  // Starts loading `url` (the navigation handler still decides). Fails for text that is not an
  // absolute URL.
  base::Status load_url(const std::string& url);
  // Replaces the text of the plain page (WindowOptions::page_lost_text); a plain page that shows
  // already shows the new one. Any thread.
  base::Status set_page_lost_text(const std::string& text);
  // Removes every script the shell injects into pages. True when done.
  bool remove_injected_scripts();
  // Stops the engine from treating the page as hidden when other windows cover it. True when the
  // engine offers that switch (WebKitGTK does not).
  bool disable_occlusion_detection();

  // Size, place and look, any thread (carried to the main thread). Sizes are logical pixels,
  // positions physical ones (the outer top-left corner). A window that is not resizable keeps
  // the size last set.
  base::Status set_title(const std::string& title);
  base::Status set_size(Size size);
  base::Status set_min_size(std::optional<Size> size);
  base::Status set_resizable(bool resizable);
  base::Status set_always_on_top(bool on_top);
  // Whether the window system draws the window's frame (title bar and borders). Some keep a thin
  // border anyway; a bottom_right position counts it.
  base::Status set_decorations(bool decorated);
  base::Status set_position(PhysicalPosition position, Anchor anchor = Anchor::top_left);
  base::Status center();  // on the window's current monitor
  base::Status minimize();
  base::Status toggle_maximize();
  // The monitor the window is on, with its work area; nothing when the system tells none.
  base::Result<std::optional<Monitor>> current_monitor();
  // Sends an event to this window's page when it shows the program's own assets. Any thread.
  void send_page_event(const std::string& event, const nlohmann::json& payload);

 protected:
  Window(App& app, std::string label, WindowOptions& options);

  // Backend hooks, main thread only.
  virtual base::Status show_impl() = 0;
  virtual base::Status hide_impl() = 0;
  virtual base::Status focus_impl() = 0;
  virtual base::Status set_parked_impl(bool parked) = 0;
  virtual base::Status load_url_impl(const std::string& url) = 0;
  virtual bool remove_injected_scripts_impl() = 0;
  virtual bool disable_occlusion_detection_impl() = 0;
  virtual void destroy_impl() = 0;
  // Hooks of the page commands and the window's geometry; by default a backend offers none of them.
  virtual base::Status set_title_impl(const std::string& title);
  virtual base::Status set_size_impl(Size size);
  virtual base::Status set_min_size_impl(std::optional<Size> size);
  virtual base::Status set_resizable_impl(bool resizable);
  virtual base::Status set_always_on_top_impl(bool on_top);
  virtual base::Status set_decorations_impl(bool decorated);
  virtual base::Status set_position_impl(PhysicalPosition position, Anchor anchor);
  virtual base::Status center_impl();
  virtual base::Status minimize_impl();
  virtual base::Status toggle_maximize_impl();
  virtual base::Status start_dragging_impl();
  virtual base::Result<std::optional<Monitor>> current_monitor_impl();
  // Hands the event to the page, when the window shows one of the program's own pages.
  virtual void page_event_impl(const std::string& event, const nlohmann::json& payload);
  // After the web process ended: loads the page the window showed again / shows `html` (a page
  // without scripts) instead.
  virtual base::Status reload_page_impl() = 0;
  virtual base::Status show_plain_page_impl(const std::string& html) = 0;

  // A page call that came in from this window's own page (the backend has checked that), as the
  // envelope text of page_commands.h. Main thread. `deliver` gets the answer once, on any thread.
  void deliver_page_call(std::string_view envelope, std::function<void(PageAnswer)> deliver);

  // Called by backends on the main thread when the native side acts.
  void deliver_close_request();
  // The window system destroyed the window (another program asked it to): the window is closed
  // for good, as a close nobody prevented would close it; nothing is asked, since nothing could
  // keep it. The backend has let go of its native objects first.
  void deliver_destroyed();
  void deliver_focus(bool focused);
  // The user asked for this window from outside while it could not take the focus (a parked
  // window picked in the task bar): delivered as the app's reopen run event.
  void deliver_reopen();
  // The window's web process ended: the page is reloaded or the plain page shown (PageEnd), then
  // the window-event handler hears of it.
  void deliver_page_end(PageEndReason reason);
  bool decide_navigation(const std::string& url);
  void decide_new_window(const std::string& url);
  bool deliver_download(const DownloadEvent& event);

 private:
  friend class App;
  base::Status on_main(std::function<base::Status()> fn);
  void run_shell_call(const std::string& name, const nlohmann::json& args, std::shared_ptr<CommandReply> reply);
  void mark_closed();

  App& app_;
  const std::string label_;
  NavigationHandler on_navigation_;
  NewWindowHandler on_new_window_;
  DownloadHandler on_download_;
  mutable std::mutex handler_mu_;
  WindowEventHandler on_event_;
  std::atomic<bool> closed_{false};
  const std::optional<std::uint32_t> background_rgba_;
  // Main thread only.
  std::string page_lost_html_;
  std::deque<base::MonoTime> page_ends_;  // within the last kPageEndSpan
  bool page_lost_ = false;                // the plain page shows
};

// ---- The application ------------------------------------------------------------------------

enum class Backend { automatic, gtk, headless };

struct BuildOptions {
  AppConfig config;
  // automatic: gtk when a display is named (the build fails when it cannot be opened), else
  // headless.
  Backend backend = Backend::automatic;
  // Runs once on the main thread before build() returns; its error fails the build.
  std::function<base::Status(App&)> setup;
  // Measures how long a call carried to the main thread waits (kMainCallLimit); the real clock
  // when none is given.
  std::shared_ptr<base::Clock> clock;
};

// A call carried to the main thread fails (timeout) when the loop has not run it within this
// time: a main thread that stuck must not hold the caller for good.
inline constexpr std::chrono::seconds kMainCallLimit{30};

class App : public std::enable_shared_from_this<App> {
 public:
  virtual ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const AppConfig& config() const { return config_; }
  std::string_view backend_name() const { return backend_name_; }
  bool is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  // Runs the event loop until it ends; main thread, once (a second call returns the same code at
  // once). Returns the exit code. Quit signals (SIGTERM, SIGINT, SIGHUP) are routed into the
  // should-terminate question while it runs. The app's last reference must be dropped on the main
  // thread (the backend's native objects go with it).
  int run(RunEventHandler handler);

  // Queues `task` for the main thread. Any thread. Before run() tasks wait for the loop; once the
  // loop has ended the task is dropped and the answer is false.
  bool post(std::function<void()> task);

  // Asks the loop to end with `code` (an exit_requested event first). Any thread; false when the
  // loop has ended.
  bool exit(int code);

  // The should-terminate question. Without a hook every quit request ends the loop (code 0).
  void set_should_terminate(ShouldTerminateHook hook);
  // A quit request, as a signal or the session ending makes one. Any thread; false when the loop
  // has ended. Ignored while an earlier `later` answer is still open.
  bool request_terminate();
  // Settles an open `later` answer: true ends the loop (code 0), false keeps running. Any thread.
  bool reply_should_terminate(bool terminate);

  // Creates a window. Any thread (carried to the main thread). Fails for an empty or taken label
  // or when the backend cannot make it.
  base::Result<std::shared_ptr<Window>> create_window(WindowOptions options);
  // The open window with this label, or null. Any thread.
  std::shared_ptr<Window> window(std::string_view label) const;
  // What this engine offers for WindowOptions::preferences.
  WebPreferences web_preferences() const { return web_preferences_impl(); }

  // Shows `dialog` on the main thread (after the current task) and hands its answer to
  // `on_answer` on a thread of the app's answer pool, so it may block or post back to the loop;
  // the app waits (bounded) for running answers when it goes. Any thread; false (no answer will
  // come) when the loop has ended. A dialog whose key is showing already brings that one forward
  // instead, and `on_answer` is dropped.
  bool show_message_dialog(MessageDialog dialog, DialogAnswerHandler on_answer);

  // The handler of page commands (page_commands.h); replaces the one before. Any thread.
  void set_command_handler(CommandHandler handler);
  // Sends an event with a JSON payload to every window's page (only pages of the program's own
  // assets get it). Any thread; dropped once the loop has ended.
  bool emit(std::string event, nlohmann::json payload);

 protected:
  App(AppConfig config, std::string backend_name);

  // Backend hooks, main thread only unless said otherwise.
  virtual void run_loop_impl() = 0;   // returns once quit_loop_impl() was called
  virtual void quit_loop_impl() = 0;
  virtual void wake_impl() = 0;       // any thread: call drain_tasks() on the main thread soon
  virtual base::Result<std::shared_ptr<Window>> create_window_impl(WindowOptions& options) = 0;
  virtual void show_dialog_impl(const MessageDialog& dialog,
                                std::function<void(DialogAnswer)> answered) = 0;
  // Brings the showing dialog with this key to the front; false when none shows.
  virtual bool present_dialog_impl(const std::string& key);
  virtual WebPreferences web_preferences_impl() const = 0;  // any thread
  // The open dialog a page asked for; `answered` gets the choice once (main thread or any).
  virtual void open_dialog_impl(Window& parent, const OpenDialogRequest& request,
                                std::function<void(OpenDialogAnswer)> answered);

  // For backends.
  void drain_tasks();  // main thread: runs the queued tasks
  void deliver_run_event(RunEventKind kind, std::optional<int> code);
  void request_exit(std::optional<int> code);  // main thread: exit_requested, then maybe end
  void destroy_window(Window& window);         // main thread: close for good
  void close_all_windows();                    // main thread, at teardown: no events
  template <class T>
  base::Result<T> on_main(std::function<base::Result<T>()> fn);

  // Runs the setup routine; used by build().
  base::Status run_setup(const std::function<base::Status(App&)>& setup);
  // The clock of BuildOptions; set by the build before the setup routine runs.
  void use_clock(std::shared_ptr<base::Clock> clock);
  friend base::Result<std::shared_ptr<App>> build(BuildOptions options);
  friend class Window;

 private:
  void end_loop(int code);
  void handle_terminate_request();

  const AppConfig config_;
  const std::string backend_name_;
  const std::thread::id main_thread_;

  mutable std::mutex mu_;
  std::deque<std::function<void()>> tasks_;
  bool loop_ended_ = false;
  bool running_ = false;
  std::map<std::string, std::shared_ptr<Window>, std::less<>> windows_;

  CommandHandler command_handler_;  // under mu_

  // Main thread only.
  RunEventHandler run_handler_;
  ShouldTerminateHook should_terminate_;
  bool terminate_pending_ = false;
  bool ending_ = false;
  int exit_code_ = 0;

  std::shared_ptr<base::Clock> clock_ = base::real_clock();
  // Dialog answers run here. Last: it waits for running answers before the rest goes.
  base::ThreadPool answer_threads_{answer_pool_options()};
  static base::ThreadPool::Options answer_pool_options();
};

// Builds the app on the calling thread, which becomes its main thread, and runs the setup
// routine. The error is the backend's or the setup routine's text.
base::Result<std::shared_ptr<App>> build(BuildOptions options);

// The bundle's resource folder: "<exe dir>/../Resources", made absolute (not checked to exist).
base::Result<std::filesystem::path> resource_dir();

// ---- Template definitions -------------------------------------------------------------------

template <class T>
base::Result<T> App::on_main(std::function<base::Result<T>()> fn) {
  if (is_main_thread()) return fn();
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Result<T>> result;
    void fill(base::Result<T> r) {
      std::lock_guard lock(mu);
      if (!result) result.emplace(std::move(r));
      cv.notify_all();
    }
  };
  // Fills the slot with an error when the task is dropped without running.
  struct DropGuard {
    std::shared_ptr<Slot> slot;
    ~DropGuard() {
      if (slot) slot->fill(base::err("the event loop has ended"));
    }
  };
  auto slot = std::make_shared<Slot>();
  auto guard = std::make_shared<DropGuard>();
  guard->slot = slot;
  const bool posted = post([guard, fn = std::move(fn)]() mutable {
    guard->slot->fill(fn());
  });
  guard.reset();
  if (!posted) return base::err("the event loop has ended");
  const base::MonoTime deadline = clock_->now() + kMainCallLimit;
  std::unique_lock lock(slot->mu);
  while (!slot->result) {
    const base::MonoTime now = clock_->now();
    if (now >= deadline) return base::err(base::ErrCode::timeout, "the main thread did not answer in time");
    clock_->wait_for(slot->cv, lock, deadline - now);
  }
  return std::move(*slot->result);
}

}  // namespace platform::shell
