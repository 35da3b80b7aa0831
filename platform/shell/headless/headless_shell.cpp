#include "platform/shell/headless/headless_shell.h"

#include <algorithm>

#include "platform/shell/web_engine.h"

namespace platform::shell::headless {

class HeadlessWindow : public Window {
 public:
  HeadlessWindow(HeadlessApp& app, WindowOptions& options)
      : Window(app, options.label, options), app_(app) {}

  // The native side acting, for HeadlessApp's simulate_* calls (main thread).
  void native_close_request() { deliver_close_request(); }
  void native_focus(bool focused) {
    app_.update(label(), [&](WindowRecord& r) { r.focused = focused; });
    deliver_focus(focused);
  }
  void native_navigation(const std::string& url) {
    const bool allowed = decide_navigation(url);
    app_.update(label(), [&](WindowRecord& r) {
      if (allowed) {
        r.url = url;
      } else {
        r.refused.push_back(url);
      }
    });
  }
  void native_new_window(const std::string& url) {
    app_.update(label(), [&](WindowRecord& r) { r.new_windows.push_back(url); });
    decide_new_window(url);
  }
  void native_download(const DownloadEvent& event) { deliver_download(event); }

 protected:
  base::Status show_impl() override {
    app_.update(label(), [](WindowRecord& r) { r.visible = true; });
    return base::ok_status();
  }
  base::Status hide_impl() override {
    app_.update(label(), [](WindowRecord& r) {
      r.visible = false;
      r.focused = false;
    });
    return base::ok_status();
  }
  base::Status focus_impl() override {
    bool gained = false;
    app_.update(label(), [&](WindowRecord& r) {
      gained = !r.focused;
      r.focused = true;
      r.visible = true;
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
    post_navigation(url);
    return base::ok_status();
  }
  bool remove_injected_scripts_impl() override {
    app_.update(label(), [](WindowRecord& r) { r.scripts_removed = true; });
    return true;
  }
  bool disable_occlusion_detection_impl() override { return false; }
  void destroy_impl() override {
    app_.update(label(), [](WindowRecord& r) {
      r.closed = true;
      r.visible = false;
      r.focused = false;
    });
  }

 public:
  void post_navigation(const std::string& url) {
    std::weak_ptr<Window> weak = weak_from_this();
    app_.post([weak, url] {
      auto w = weak.lock();
      if (w && !w->closed()) static_cast<HeadlessWindow&>(*w).native_navigation(url);
    });
  }

 private:
  void post_focus_event(bool focused) {
    std::weak_ptr<Window> weak = weak_from_this();
    app_.post([weak, focused] {
      auto w = weak.lock();
      if (w && !w->closed()) static_cast<HeadlessWindow&>(*w).deliver_focus(focused);
    });
  }

  HeadlessApp& app_;
};

HeadlessApp::HeadlessApp(AppConfig config, HeadlessOptions headless)
    : App(std::move(config), "headless"), headless_(std::move(headless)) {}

base::Result<std::shared_ptr<HeadlessApp>> HeadlessApp::build(BuildOptions options,
                                                              HeadlessOptions headless) {
  auto app = std::make_shared<HeadlessApp>(std::move(options.config), std::move(headless));
  if (auto st = app->run_setup(options.setup); !st) return base::err(st.error());
  return app;
}

void HeadlessApp::run_loop_impl() {
  for (;;) {
    {
      std::unique_lock lock(loop_mu_);
      loop_cv_.wait(lock, [&] { return woken_ || quit_; });
      if (quit_) return;
      woken_ = false;
    }
    drain_tasks();
  }
}

void HeadlessApp::quit_loop_impl() {
  std::lock_guard lock(loop_mu_);
  quit_ = true;
  loop_cv_.notify_all();
}

void HeadlessApp::wake_impl() {
  std::lock_guard lock(loop_mu_);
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
  record.focused = options.visible && options.focused;
  record.features = options.preferences.features_set();
  record.legacy = options.preferences.legacy_set();
  {
    std::lock_guard lock(records_mu_);
    records_.push_back(std::move(record));
  }
  const std::string url = options.url;
  auto window = std::make_shared<HeadlessWindow>(*this, options);
  if (!url.empty()) window->post_navigation(url);
  return std::shared_ptr<Window>(window);
}

void HeadlessApp::show_dialog_impl(const MessageDialog& dialog,
                                   std::function<void(DialogAnswer)> answered) {
  DialogAnswer answer;
  {
    std::lock_guard lock(records_mu_);
    dialogs_.push_back(dialog);
    answer = answer_;
  }
  answered(answer);
}

WebPreferences HeadlessApp::web_preferences_impl() const {
  if (headless_.preferences) return headless_.preferences();
  return WebPreferences(web_engine_feature_keys(), {});
}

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

namespace {

// Runs `fn` on the main thread with the open window `label`, when there is one.
template <class F>
bool with_window(HeadlessApp& app, const std::string& label, F fn) {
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
  return post([this] { deliver_run_event(RunEventKind::reopen, std::nullopt); });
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
