/*
 * Stands in for a window system: window calls become edits of a WindowRecord, which tests read
 * back through HeadlessApp::record. Loads, focus changes after a focus call and simulated native
 * events are queued with post and run when run_loop_impl drains the tasks; there the window's
 * handlers are called. Page calls take the same queue through invoke, and build can route a real
 * browser's calls there too. loop_mu_ guards the wake and quit flags, records_mu_ the records,
 * dialogs and events; handlers and dialog callbacks run with neither held, because they may call
 * back into the app.
 */
#include "platform/shell/headless/headless_shell.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "base/fs/atomic_file.h"
#include "platform/shell/headless/browser_page.h"
#include "platform/shell/web_engine.h"

namespace platform::shell::headless {

// Holds no window state of its own: changes go through HeadlessApp::update to the record with this
// window's label, which outlives the window. The static_casts to this type rely on
// create_window_impl making no other kind of Window.
class HeadlessWindow : public Window {
 public:
  HeadlessWindow(HeadlessApp& app, WindowOptions& options)
      : Window(app, options.label, options), app_(app) {}

  // The native side acting, for HeadlessApp's simulate_* calls (main thread).
  void native_close_request() { deliver_close_request(); }
  void native_focus(bool focused) {
    // The record changes before the handler runs, so a handler that reads record() sees the new
    // focus state.
    app_.update(label(), [&](WindowRecord& r) { r.focused = focused; });
    deliver_focus(focused);
  }
  void native_navigation(const std::string& url) {
    // The handler decides before update takes records_mu_; a handler that calls record() would
    // otherwise lock the same mutex twice.
    const bool allowed = decide_navigation(url);
    app_.update(label(), [&](WindowRecord& r) {
      if (allowed) {
        r.url = url;
      } else {
        // The shown url stays as it was: with A on show and B refused, url is still A and refused
        // gains B.
        r.refused.push_back(url);
      }
    });
  }
  void native_new_window(const std::string& url) {
    // The request is on record whatever the handler decides, and its decision is not used here.
    app_.update(label(), [&](WindowRecord& r) { r.new_windows.push_back(url); });
    decide_new_window(url);
  }
  void native_download(const DownloadEvent& event) { deliver_download(event); }
  void native_page_end(PageEndReason reason) { deliver_page_end(reason); }

 protected:
  base::Status show_impl() override {
    app_.update(label(), [](WindowRecord& r) { r.visible = true; });
    return base::ok_status();
  }
  base::Status hide_impl() override {
    // Visibility and focus drop in one update, so no reader sees a hidden window that still has
    // the focus.
    app_.update(label(), [](WindowRecord& r) {
      r.visible = false;
      r.focused = false;
    });
    return base::ok_status();
  }
  base::Status focus_impl() override {
    bool gained = false;
    app_.update(label(), [&](WindowRecord& r) {
      // Read before the flag is overwritten. Two focus calls in a row record "focus" twice but
      // post one event, as the second finds the window already focused.
      gained = !r.focused;
      r.focused = true;
      r.visible = true;
      r.operations.push_back("focus");
    });
    // A window system reports the focus change afterwards, as an event of its own.
    if (gained) post_focus_event(true);
    return base::ok_status();
  }
  base::Status set_parked_impl(bool parked) override {
    app_.update(label(), [&](WindowRecord& r) { r.parked = parked; });
    return base::ok_status();
  }
  base::Status load_url_impl(const std::string& url) override {
    // Queued, so the navigation handler runs from the loop and not inside the caller's load call.
    // The ok status therefore does not say whether the load will be allowed.
    post_navigation(url);
    return base::ok_status();
  }
  bool remove_injected_scripts_impl() override {
    app_.update(label(), [](WindowRecord& r) { r.scripts_removed = true; });
    return true;
  }
  bool disable_occlusion_detection_impl() override { return false; }
  base::Status reload_page_impl() override {
    app_.update(label(), [](WindowRecord& r) { ++r.reloads; });
    return base::ok_status();
  }
  base::Status show_plain_page_impl(const std::string& html) override {
    app_.update(label(), [&](WindowRecord& r) {
      r.plain_page = html;
      r.url = "about:blank";
    });
    return base::ok_status();
  }

  base::Status set_title_impl(const std::string& title) override {
    return change("set_title", [&](WindowRecord& r) { r.title = title; });
  }
  base::Status set_size_impl(Size size) override {
    return change(fmt::format("set_size {}x{}", size.width, size.height), [&](WindowRecord& r) {
      r.inner_size = size;
      // An explicit size ends the maximized state; toggle_maximize_impl, in turn, leaves
      // inner_size alone.
      r.maximized = false;
    });
  }
  base::Status set_min_size_impl(std::optional<Size> size) override {
    // Gives "set_min_size 400x104", or "set_min_size none" when the limit is removed.
    const std::string what =
        size ? fmt::format("set_min_size {}x{}", size->width, size->height) : std::string("set_min_size none");
    return change(what, [&](WindowRecord& r) { r.min_inner_size = size; });
  }
  base::Status set_resizable_impl(bool resizable) override {
    return change(fmt::format("set_resizable {}", resizable), [&](WindowRecord& r) { r.resizable = resizable; });
  }
  base::Status set_always_on_top_impl(bool on_top) override {
    return change(fmt::format("set_always_on_top {}", on_top), [&](WindowRecord& r) { r.always_on_top = on_top; });
  }
  base::Status set_decorations_impl(bool decorated) override {
    return change(fmt::format("set_decorations {}", decorated), [&](WindowRecord& r) { r.decorated = decorated; });
  }
  base::Status set_position_impl(PhysicalPosition p, Anchor anchor) override {
    // top_left is the unmarked case: 10,20 gives "set_position 10,20", and with bottom_right
    // "set_position 10,20 bottom_right".
    const char* corner = anchor == Anchor::bottom_right ? " bottom_right" : "";
    return change(fmt::format("set_position {},{}{}", p.x, p.y, corner), [&](WindowRecord& r) {
      r.position = p;
      r.anchor = anchor;
      r.centered = false;
    });
  }
  base::Status center_impl() override {
    return change("center", [&](WindowRecord& r) {
      // A position and centring exclude each other: this forgets the position, and
      // set_position_impl clears centered.
      r.position.reset();
      r.centered = true;
    });
  }
  base::Status minimize_impl() override {
    return change("minimize", [&](WindowRecord& r) { r.minimized = true; });
  }
  base::Status toggle_maximize_impl() override {
    return change("toggle_maximize", [&](WindowRecord& r) { r.maximized = !r.maximized; });
  }
  base::Status start_dragging_impl() override {
    return change("start_dragging", [&](WindowRecord& r) { ++r.drags; });
  }
  base::Result<std::optional<Monitor>> current_monitor_impl() override { return app_.headless_.monitor; }
  void page_event_impl(const std::string& event, const nlohmann::json& payload) override {
    // Events for a page that is not one of the program's own reach neither the browser nor
    // events_. The check must stay ahead of the lock below, because current_url locks records_mu_
    // itself.
    if (!is_asset_url(current_url())) return;
    if (app_.browser_page_ && label() == app_.headless_.served_label) app_.browser_page_->broadcast(event, payload);
    std::lock_guard lock(app_.records_mu_);
    app_.events_.push_back({label(), {event, payload}});
  }

  // A call from the page; refused unless the window shows one of the program's own pages.
 public:
  void page_call(std::string envelope, std::function<void(PageAnswer)> answered) {
    if (!is_asset_url(current_url())) {
      // Rejected through a CommandReply, so the caller gets an answer in the usual form instead of
      // waiting for one.
      CommandReply(std::move(answered)).reject("page commands are taken only from the program's own pages");
      return;
    }
    deliver_page_call(envelope, std::move(answered));
  }

 protected:
  void destroy_impl() override {
    // The record is marked, not erased, so tests can still read a closed window.
    app_.update(label(), [](WindowRecord& r) {
      r.closed = true;
      r.visible = false;
      r.focused = false;
    });
  }

 public:
  void post_navigation(const std::string& url) {
    // A weak pointer, so a queued load does not keep the window alive; if the window is gone or
    // closed when the task runs, the load is skipped.
    std::weak_ptr<Window> weak = weak_from_this();
    app_.post([weak, url] {
      auto w = weak.lock();
      if (w && !w->closed()) static_cast<HeadlessWindow&>(*w).native_navigation(url);
    });
  }

 private:
  void post_focus_event(bool focused) {
    std::weak_ptr<Window> weak = weak_from_this();
    // Calls deliver_focus and not native_focus, because focus_impl has already updated the record.
    app_.post([weak, focused] {
      auto w = weak.lock();
      if (w && !w->closed()) static_cast<HeadlessWindow&>(*w).deliver_focus(focused);
    });
  }

  std::string current_url() const {
    auto r = app_.record(label());
    // Empty when no record has the label, and also until the first allowed load.
    return r ? r->url : std::string();
  }
  // Applies the change and notes its text in one update, so a copy taken with record() has both or
  // neither. The texts keep call order, which lets a test check the sequence and not just the
  // final state.
  template <class F>
  base::Status change(std::string what, F&& f) {
    app_.update(label(), [&](WindowRecord& r) {
      f(r);
      r.operations.push_back(what);
    });
    return base::ok_status();
  }

  HeadlessApp& app_;
};

HeadlessApp::HeadlessApp(AppConfig config, HeadlessOptions headless)
    : App(std::move(config), "headless"), headless_(std::move(headless)) {}

base::Result<std::shared_ptr<HeadlessApp>> HeadlessApp::build(BuildOptions options,
                                                              HeadlessOptions headless) {
  const char* url_file = std::getenv("QB_SHELL_SERVE_URL_FILE");
  // A variable set to an empty string counts as unset, here and where the file is written.
  const bool serve = headless.serve_page || (url_file && *url_file);
  auto app = std::make_shared<HeadlessApp>(std::move(options.config), std::move(headless));
  if (serve) {
    BrowserPageHost host;
    host.config = &app->config();
    // The app owns the page server, so a strong pointer in the server's callback would be a cycle
    // and neither would be freed. Once the app is gone the callback returns false.
    std::weak_ptr<App> weak = app;
    // Read from the app's copy, since the headless parameter was moved into it above.
    const std::string label = app->headless_.served_label;
    host.invoke = [weak, label](std::string envelope, std::function<void(PageAnswer)> answered) {
      auto strong = std::static_pointer_cast<HeadlessApp>(weak.lock());
      return strong && strong->invoke(label, std::move(envelope), std::move(answered));
    };
    // Started before run_setup, so browser_page_ is already in place for events sent to windows
    // that setup creates.
    auto server = BrowserPage::start(std::move(host));
    if (!server) return base::err(server.error());
    app->browser_page_ = std::move(*server);
    if (url_file && *url_file) {
      // A launch URL that cannot be written fails the whole build, since a reader of the file
      // would have no way in.
      if (auto st = base::write_file_atomic(url_file, app->browser_page_->launch_url() + "\n"); !st) {
        return base::err(std::string("QB_SHELL_SERVE_URL_FILE: ") + st.error());
      }
    }
  }
  app->use_clock(std::move(options.clock));
  if (auto st = app->run_setup(options.setup); !st) return base::err(st.error());
  return app;
}

// browser_page_ is declared before the mutexes and records, so plain member destruction would end
// it after them. Resetting it here stops its threads while those members still exist.
HeadlessApp::~HeadlessApp() { browser_page_.reset(); }

std::optional<std::string> HeadlessApp::page_url() const {
  if (!browser_page_) return std::nullopt;
  return browser_page_->launch_url();
}

void HeadlessApp::run_loop_impl() {
  for (;;) {
    {
      std::unique_lock lock(loop_mu_);
      loop_cv_.wait(lock, [&] { return woken_ || quit_; });
      // Quit wins over a pending wake: tasks still queued at that point are not drained from here.
      if (quit_) return;
      // Cleared before draining, so a wake that arrives during drain_tasks sets it again and the
      // next wait returns at once; clearing it afterwards would lose that wake. The lock is
      // released first because a task may itself wake or quit the loop.
      woken_ = false;
    }
    drain_tasks();
  }
}

void HeadlessApp::quit_loop_impl() {
  std::lock_guard lock(loop_mu_);
  // Nothing sets the flag back, so a run_loop_impl that starts after this returns at once.
  quit_ = true;
  loop_cv_.notify_all();
}

void HeadlessApp::wake_impl() {
  std::lock_guard lock(loop_mu_);
  // The flag keeps a wake that comes while the loop is not waiting. Several wakes before the loop
  // gets to run lead to one drain.
  woken_ = true;
  loop_cv_.notify_all();
}

base::Result<std::shared_ptr<Window>> HeadlessApp::create_window_impl(WindowOptions& options) {
  WindowRecord record;
  record.label = options.label;
  record.title = options.title;
  record.inner_size = options.inner_size;
  record.min_inner_size = options.min_inner_size;
  record.resizable = options.resizable;
  record.centered = options.centered;
  record.visible = options.visible;
  // A window made hidden starts without focus, even when the options ask for it.
  record.focused = options.visible && options.focused;
  record.features = options.preferences.features_set();
  record.legacy = options.preferences.legacy_set();
  {
    // The record goes in before the window is built, so updates find it from the start.
    std::lock_guard lock(records_mu_);
    records_.push_back(std::move(record));
  }
  // Copied before the constructor gets options by non-const reference, so the load below does not
  // depend on what is left there.
  const std::string url = options.url;
  auto window = std::make_shared<HeadlessWindow>(*this, options);
  // The first load is queued like later ones and the navigation handler can refuse it; until the
  // task runs, the record's url is empty.
  if (!url.empty()) window->post_navigation(url);
  return std::shared_ptr<Window>(window);
}

void HeadlessApp::show_dialog_impl(const MessageDialog& dialog,
                                   std::function<void(DialogAnswer)> answered) {
  DialogAnswer answer;
  {
    std::lock_guard lock(records_mu_);
    dialogs_.push_back(dialog);
    // Copied under the lock and passed on after it: the callback may call set_dialog_answer or
    // show another dialog, which lock records_mu_ again. The callback has run by the time this
    // returns.
    answer = answer_;
  }
  answered(answer);
}

WebPreferences HeadlessApp::web_preferences_impl() const {
  if (headless_.preferences) return headless_.preferences();
  return WebPreferences(web_engine_feature_keys(), {});
}

// Searches from the newest record back, because closed windows keep theirs: if "main" is closed
// and created again, the second record is the one changed. Without a match nothing happens. The
// change runs under records_mu_, so it must not call record() or update().
template <class F>
void HeadlessApp::update(const std::string& label, F&& change) {
  std::lock_guard lock(records_mu_);
  for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
    if (it->label == label) {
      change(*it);
      return;
    }
  }
}

std::optional<WindowRecord> HeadlessApp::record(std::string_view label) const {
  std::lock_guard lock(records_mu_);
  for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
    if (it->label == label) return *it;
  }
  return std::nullopt;
}

std::vector<MessageDialog> HeadlessApp::dialogs_shown() const {
  std::lock_guard lock(records_mu_);
  return dialogs_;
}

void HeadlessApp::set_dialog_answer(DialogAnswer answer) {
  std::lock_guard lock(records_mu_);
  answer_ = answer;
}

std::vector<OpenDialogRequest> HeadlessApp::open_dialogs_shown() const {
  std::lock_guard lock(records_mu_);
  return open_dialogs_;
}

void HeadlessApp::set_open_dialog_answer(OpenDialogAnswer answer) {
  std::lock_guard lock(records_mu_);
  open_answer_ = std::move(answer);
}

std::vector<std::pair<std::string, nlohmann::json>> HeadlessApp::page_events(std::string_view label) const {
  std::lock_guard lock(records_mu_);
  std::vector<std::pair<std::string, nlohmann::json>> out;
  for (const auto& [l, e] : events_) {
    if (l == label) out.push_back(e);
  }
  return out;
}

void HeadlessApp::open_dialog_impl(Window&, const OpenDialogRequest& request,
                                   std::function<void(OpenDialogAnswer)> answered) {
  OpenDialogAnswer answer;
  {
    std::lock_guard lock(records_mu_);
    open_dialogs_.push_back(request);
    answer = open_answer_;
  }
  answered(std::move(answer));
}

bool HeadlessApp::invoke(const std::string& label, std::string envelope, std::function<void(PageAnswer)> answered) {
  // An unknown label is turned away here, with false and no answer; after this check a missing
  // window is reported through the answer.
  if (!window(label)) return false;
  return post([this, label, envelope = std::move(envelope), answered = std::move(answered)]() mutable {
    // Looked up again, as the window may have closed between the queueing and this task.
    auto w = window(label);
    if (!w || w->closed()) {
      CommandReply(std::move(answered)).reject("window closed");
      return;
    }
    static_cast<HeadlessWindow&>(*w).page_call(std::move(envelope), std::move(answered));
  });
}

namespace {

// Runs `fn` on the main thread with the open window `label`, when there is one.
template <class F>
bool with_window(HeadlessApp& app, const std::string& label, F fn) {
  // The result tells whether the task was queued, not whether the window exists: with an unknown
  // or closed label the task does nothing.
  return app.post([&app, label, fn = std::move(fn)] {
    auto w = app.window(label);
    if (w && !w->closed()) fn(static_cast<HeadlessWindow&>(*w));
  });
}

}  // namespace

bool HeadlessApp::simulate_close_request(const std::string& label) {
  return with_window(*this, label, [](HeadlessWindow& w) { w.native_close_request(); });
}

bool HeadlessApp::simulate_focus(const std::string& label, bool focused) {
  return with_window(*this, label, [focused](HeadlessWindow& w) { w.native_focus(focused); });
}

bool HeadlessApp::simulate_reopen() {
  // Concerns the app and not a window, so no label is looked up.
  return post([this] { deliver_run_event(RunEventKind::reopen, std::nullopt); });
}

bool HeadlessApp::simulate_page_end(const std::string& label, PageEndReason reason) {
  return with_window(*this, label, [reason](HeadlessWindow& w) { w.native_page_end(reason); });
}

bool HeadlessApp::simulate_navigation(const std::string& label, const std::string& url) {
  return with_window(*this, label, [url](HeadlessWindow& w) { w.native_navigation(url); });
}

bool HeadlessApp::simulate_new_window(const std::string& label, const std::string& url) {
  return with_window(*this, label, [url](HeadlessWindow& w) { w.native_new_window(url); });
}

bool HeadlessApp::simulate_download(const std::string& label, DownloadEvent event) {
  return with_window(*this, label,
                     [event = std::move(event)](HeadlessWindow& w) { w.native_download(event); });
}

}  // namespace platform::shell::headless
