/*
 * Holds the backend-independent half of the window shell: decisions and bookkeeping happen here,
 * and the `_impl` methods do the native work. Window calls hop to the main thread through
 * App::on_main, while App::post feeds a queue that drain_tasks empties each time the loop wakes.
 * Native happenings come in through the `deliver_` methods, which consult the program's handlers
 * and then act on the window or the app. Closing the last window, an explicit exit and a quit
 * signal all lead to end_loop, which lets run() return. The App records its constructing thread as
 * the main one.
 */
#include "platform/shell/shell.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "base/sync/thread.h"
#include "base/text/strings.h"
#include "platform/shell/quit_signals.h"
#include "platform/shell/url_check.h"

namespace platform::shell {

// ---- WebPreferences -------------------------------------------------------------------------

bool feature_key_matches(std::string_view engine_key, std::string_view wanted) {
  // Besides an exact match, a wanted key ending in "Enabled" also matches the engine key without
  // that ending: wanted "FooEnabled" matches "FooEnabled" and "Foo". It does not work the other
  // way round, so wanted "Foo" does not match "FooEnabled".
  if (engine_key == wanted) return true;
  constexpr std::string_view kSuffix = "Enabled";
  // The strict size comparison keeps a bare "Enabled" from being cut down to an empty key.
  if (wanted.size() > kSuffix.size() && wanted.ends_with(kSuffix)) {
    return engine_key == wanted.substr(0, wanted.size() - kSuffix.size());
  }
  return false;
}

// Records the switch only when the key list is known and holds exactly this key; the "Enabled"
// rule above is not applied here. False means nothing was recorded. Setting a key twice leaves two
// entries in call order.
bool WebPreferences::set_feature(std::string_view key, bool enabled) {
  if (!feature_keys_) return false;
  const auto& keys = *feature_keys_;
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) return false;
  features_set_.emplace_back(std::string(key), enabled);
  return true;
}

bool WebPreferences::has_legacy_setter(std::string_view name) const {
  return std::find(legacy_setters_.begin(), legacy_setters_.end(), name) != legacy_setters_.end();
}

// As with set_feature, an unknown name is refused and a repeated one is appended, not replaced.
bool WebPreferences::set_legacy(std::string_view name, bool enabled) {
  if (!has_legacy_setter(name)) return false;
  legacy_set_.emplace_back(std::string(name), enabled);
  return true;
}

// ---- Pages that end --------------------------------------------------------------------------

std::string_view page_end_reason_text(PageEndReason reason) {
  switch (reason) {
    case PageEndReason::crashed:
      return "crashed";
    case PageEndReason::out_of_memory:
      return "ran out of memory";
    case PageEndReason::ended_by_shell:
      return "was ended by the program";
  }
  // Reached only for a value outside the enumerators above; the neutral word keeps the log
  // sentence readable.
  return "ended";
}

std::string page_end_log_text(const PageEnd& end) {
  std::string text = "the web process " + std::string(page_end_reason_text(end.reason));
  if (end.reloaded) return text + "; the page is reloaded";
  // Not reloaded although the limit was not reached: the plain page was already up when this end
  // came, so a count would not explain it.
  if (end.ends_within_span < kPageEndsBeforePlainPage) return text + "; the page is not reloaded again";
  return text + "; " + std::to_string(end.ends_within_span) + " ends within a minute: the page is not reloaded again";
}

namespace {

// The plain page: the text's paragraphs, without scripts, on the window's own colour.
std::string plain_page_html(std::string_view text, std::optional<std::uint32_t> rgba) {
  if (text.empty()) text = "This page stopped working: it ended again and again, so it is not reloaded.";
  // The colour is packed as 0xRRGGBBAA, and white stands in when the window has none. The lowest
  // byte, the alpha, is not used.
  const std::uint32_t c = rgba.value_or(0xffffffff);
  const int r = (c >> 24) & 0xff, g = (c >> 16) & 0xff, b = (c >> 8) & 0xff;
  // Weighted brightness, with weights adding up to 1000, against a midpoint of 128. For 0x1c1e24ff
  // the sum is 28*299 + 30*587 + 36*114 = 30086, below 128000, so the page counts as dark and gets
  // the light text colour.
  const bool dark = r * 299 + g * 587 + b * 114 < 128 * 1000;
  // Exactly fits "#", six hex digits and the terminating zero.
  char background[8];
  std::snprintf(background, sizeof background, "#%02x%02x%02x", r, g, b);
  std::string html = std::string("<!doctype html><meta charset=utf-8><body style=\"margin:0;background:") + background +
                     ";color:" + (dark ? "#e8eaf0" : "#1c1e24") +
                     ";font:16px/1.5 sans-serif\"><main style=\"max-width:36em;margin:18vh auto;padding:0 28px\">";
  std::size_t at = 0;
  // Blank lines split the paragraphs. For "a\n\nb" the first round takes 0 to 1 and moves on to 3,
  // the second takes 3 to 4 and moves to 6, past the size, which ends the loop. Empty pieces, as
  // from a trailing blank line, add no paragraph.
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find("\n\n", at), text.size());
    // The text is escaped here, so markup in it shows as plain characters.
    if (end > at) html += "<p>" + base::html_escape(text.substr(at, end - at)) + "</p>";
    at = end + 2;
  }
  return html + "</main></body>";
}

}  // namespace

// ---- Window ---------------------------------------------------------------------------------

Window::Window(App& app, std::string label, WindowOptions& options)
    : app_(app),
      label_(std::move(label)),
      on_navigation_(std::move(options.on_navigation)),
      on_new_window_(std::move(options.on_new_window)),
      on_download_(std::move(options.on_download)),
      background_rgba_(options.background_rgba),
      page_lost_html_(plain_page_html(options.page_lost_text, options.background_rgba)) {}

Window::~Window() = default;

// The deliver methods copy the handler under this mutex and call the copy after releasing it. A
// handler may therefore replace itself while it runs, and a delivery already past its copy still
// uses the old one.
void Window::on_event(WindowEventHandler handler) {
  std::lock_guard lock(handler_mu_);
  on_event_ = std::move(handler);
}

// The common path of the window calls below. Their lambdas capture a bare `this`, which stays
// valid because `self` travels in the same task. The window must be owned by a shared_ptr, or
// shared_from_this throws.
base::Status Window::on_main(std::function<base::Status()> fn) {
  // Keeps the window alive while the call waits on the main thread.
  auto self = shared_from_this();
  return app_.on_main<base::Unit>([self, fn = std::move(fn)]() -> base::Status {
    // Tested on the main thread and not before the hop, since the window can close while the call
    // is queued.
    if (self->closed()) return base::err("window closed");
    return fn();
  });
}

base::Status Window::show() {
  return on_main([this] { return show_impl(); });
}

base::Status Window::hide() {
  return on_main([this] { return hide_impl(); });
}

base::Status Window::set_focus() {
  return on_main([this] { return focus_impl(); });
}

base::Status Window::set_parked(bool parked) {
  return on_main([this, parked] { return set_parked_impl(parked); });
}

base::Status Window::load_url(const std::string& url) {
  // A bad URL fails on the calling thread, before anything is queued or the current page is
  // touched.
  if (auto checked = check_absolute_url(url); !checked) return checked;
  return on_main([this, url] {
    // Ends the plain page state, so a later page end may reload again. The recorded end times
    // stay, and recent ends of the earlier page still count towards the limit.
    page_lost_ = false;
    return load_url_impl(url);
  });
}

// The page is built before the hop. If the plain page is showing it is replaced at once; otherwise
// the new one waits for the next time it is needed. An empty text brings back the built-in
// sentence.
base::Status Window::set_page_lost_text(const std::string& text) {
  return on_main([this, html = plain_page_html(text, background_rgba_)] {
    page_lost_html_ = html;
    return page_lost_ ? show_plain_page_impl(page_lost_html_) : base::ok_status();
  });
}

// on_main carries a Status, so the backend's yes or no is wrapped in one and unwrapped by ok().
// False therefore also covers a window that has closed.
bool Window::remove_injected_scripts() {
  return on_main([this]() -> base::Status {
           if (remove_injected_scripts_impl()) return base::ok_status();
           return base::err("not removed");
         })
      .ok();
}

bool Window::disable_occlusion_detection() {
  return on_main([this]() -> base::Status {
           if (disable_occlusion_detection_impl()) return base::ok_status();
           return base::err("not available");
         })
      .ok();
}

// Asks the handler first and closes only if it did not object. The event is read right after the
// handler returns, so an objection has to be made inside the handler; without a handler the window
// simply closes.
void Window::deliver_close_request() {
  if (closed()) return;
  auto self = shared_from_this();  // closing drops the app's reference
  WindowEvent event(WindowEventKind::close_requested, false);
  WindowEventHandler handler;
  {
    std::lock_guard lock(handler_mu_);
    handler = on_event_;
  }
  if (handler) handler(*this, event);
  if (!event.close_prevented()) app_.destroy_window(*this);
}

// Unlike a close request, this sends the handler no event and cannot be prevented.
void Window::deliver_destroyed() {
  if (closed()) return;
  auto self = shared_from_this();  // closing drops the app's reference
  app_.destroy_window(*this);
}

void Window::deliver_focus(bool focused) {
  if (closed()) return;
  WindowEvent event(WindowEventKind::focused, focused);
  WindowEventHandler handler;
  {
    std::lock_guard lock(handler_mu_);
    handler = on_event_;
  }
  if (handler) handler(*this, event);
}

// Reopening concerns the program and not one window, so it goes to the run handler and not to the
// window's own.
void Window::deliver_reopen() {
  if (closed()) return;
  app_.deliver_run_event(RunEventKind::reopen, std::nullopt);
}

// Decides between reloading the page and giving up on it, by how many ends fall within
// kPageEndSpan. The end that brings the count to kPageEndsBeforePlainPage is the first not
// reloaded.
void Window::deliver_page_end(PageEndReason reason) {
  if (closed()) return;
  const base::MonoTime now = app_.clock_->now();
  while (!page_ends_.empty() && now - page_ends_.front() >= kPageEndSpan) page_ends_.pop_front();
  // Added after the old entries are dropped, so the count includes this end and is at least 1.
  page_ends_.push_back(now);
  PageEnd end;
  end.reason = reason;
  end.ends_within_span = static_cast<int>(page_ends_.size());
  // Once the plain page shows, the page it stands for is not brought back: an end after that is
  // the plain page's own, and it shows again (until the program loads a page of its own).
  end.reloaded = !page_lost_ && end.ends_within_span < kPageEndsBeforePlainPage;
  // Shown or not, the event tells what was tried; a failure here leaves the window as it was.
  if (end.reloaded) {
    (void)reload_page_impl();
  } else {
    // Set before the plain page is shown, so that an end of the plain page itself does not start a
    // reload.
    page_lost_ = true;
    (void)show_plain_page_impl(page_lost_html_);
  }
  // Sent last, so the handler sees the decision already made. If it loads a page of its own, that
  // replaces whatever was chosen above.
  WindowEvent event(end);
  WindowEventHandler handler;
  {
    std::lock_guard lock(handler_mu_);
    handler = on_event_;
  }
  if (handler) handler(*this, event);
}

// Without a callback every navigation is allowed.
bool Window::decide_navigation(const std::string& url) {
  return on_navigation_ ? on_navigation_(url) : true;
}

// Nothing is opened here: without a callback the request has no effect.
void Window::decide_new_window(const std::string& url) {
  if (on_new_window_) on_new_window_(url);
}

// A missing callback answers true, as for navigation.
bool Window::deliver_download(const DownloadEvent& event) {
  return on_download_ ? on_download_(event) : true;
}

// Called before destroy_impl, so the closed() tests already hold while the native window is being
// torn down.
void Window::mark_closed() { closed_.store(true); }

// ---- Window geometry and the page commands ---------------------------------------------------

namespace {
// The separate error code lets a caller tell a missing feature from a closed window or a failed
// operation.
base::Status unsupported(std::string_view what) {
  return base::err(base::ErrCode::unsupported, std::string(what) + " is not offered by this window");
}
}  // namespace

// These defaults answer for a backend that does not override them, so adding an operation does not
// force a change on every backend.
base::Status Window::set_title_impl(const std::string&) { return unsupported("set_title"); }
base::Status Window::set_size_impl(Size) { return unsupported("set_size"); }
base::Status Window::set_min_size_impl(std::optional<Size>) { return unsupported("set_min_size"); }
base::Status Window::set_resizable_impl(bool) { return unsupported("set_resizable"); }
base::Status Window::set_always_on_top_impl(bool) { return unsupported("set_always_on_top"); }
base::Status Window::set_decorations_impl(bool) { return unsupported("set_decorations"); }
base::Status Window::set_position_impl(PhysicalPosition, Anchor) { return unsupported("set_position"); }
base::Status Window::center_impl() { return unsupported("center"); }
base::Status Window::minimize_impl() { return unsupported("minimize"); }
base::Status Window::toggle_maximize_impl() { return unsupported("toggle_maximize"); }
base::Status Window::start_dragging_impl() { return unsupported("start_dragging"); }
base::Result<std::optional<Monitor>> Window::current_monitor_impl() {
  return base::err(base::ErrCode::unsupported, "current_monitor is not offered by this window");
}
// Events carry no result back to the sender, so a backend without pages drops them silently.
void Window::page_event_impl(const std::string&, const nlohmann::json&) {}

base::Status Window::set_title(const std::string& title) {
  return on_main([this, title] { return set_title_impl(title); });
}
base::Status Window::set_size(Size size) {
  return on_main([this, size] { return set_size_impl(size); });
}
base::Status Window::set_min_size(std::optional<Size> size) {
  return on_main([this, size] { return set_min_size_impl(size); });
}
base::Status Window::set_resizable(bool resizable) {
  return on_main([this, resizable] { return set_resizable_impl(resizable); });
}
base::Status Window::set_always_on_top(bool on_top) {
  return on_main([this, on_top] { return set_always_on_top_impl(on_top); });
}
base::Status Window::set_decorations(bool decorated) {
  return on_main([this, decorated] { return set_decorations_impl(decorated); });
}
base::Status Window::set_position(PhysicalPosition position, Anchor anchor) {
  return on_main([this, position, anchor] { return set_position_impl(position, anchor); });
}
base::Status Window::center() {
  return on_main([this] { return center_impl(); });
}
base::Status Window::minimize() {
  return on_main([this] { return minimize_impl(); });
}
base::Status Window::toggle_maximize() {
  return on_main([this] { return toggle_maximize_impl(); });
}

// Repeats the steps of Window::on_main, which can only return a Status and not a value.
base::Result<std::optional<Monitor>> Window::current_monitor() {
  auto self = shared_from_this();
  return app_.on_main<std::optional<Monitor>>([self]() -> base::Result<std::optional<Monitor>> {
    if (self->closed()) return base::err("window closed");
    return self->current_monitor_impl();
  });
}

// Does not wait. The queued task holds only a weak reference, so a pending event does not keep the
// window alive, and it is dropped if the window closes first or the loop has ended.
void Window::send_page_event(const std::string& event, const nlohmann::json& payload) {
  std::weak_ptr<Window> weak = weak_from_this();
  app_.post([weak, event, payload] {
    auto self = weak.lock();
    if (self && !self->closed()) self->page_event_impl(event, payload);
  });
}

void Window::deliver_page_call(std::string_view envelope, std::function<void(PageAnswer)> deliver) {
  // Made before the first test, so each refusal below goes through the same channel and the page's
  // promise is settled.
  auto reply = std::make_shared<CommandReply>(std::move(deliver));
  if (app_.config().page_commands.global_name.empty()) return reply->reject("page commands are off");
  auto call = parse_page_call(envelope);
  if (!call) return reply->reject("malformed page call");
  // Tested before the program's handler is looked up, so a program cannot take over names under
  // this prefix.
  if (call->name.starts_with("shell:")) return run_shell_call(call->name, call->args, reply);
  // The arguments are moved out, but the name is copied because the rejection below still needs
  // it.
  CommandCall c{call->name, std::move(call->args), weak_from_this(), reply};
  CommandHandler handler;
  {
    // Copied out so that the handler runs without the lock and may call App methods that take it,
    // such as window().
    std::lock_guard lock(app_.mu_);
    handler = app_.command_handler_;
  }
  // Only a false return rejects here. After true the handler may answer later; if it lets go of
  // the reply without answering, the reply's destructor rejects the call.
  if (!handler || !handler(c)) reply->reject("Command " + call->name + " not found");
}

// The shell's own calls: the open dialog and the four window operations a page may ask for.
// Anything else under "shell:" is refused like an unknown command.
void Window::run_shell_call(const std::string& name, const nlohmann::json& args,
                            std::shared_ptr<CommandReply> reply) {
  // Captures the reply by reference, which is fine for calls that finish before this method
  // returns. The dialog callback below copies it, since its answer can come later.
  auto answer = [&](base::Status st) {
    if (st) {
      reply->resolve(nullptr);
    } else {
      reply->reject(st.error());
    }
  };
  if (name == "shell:dialog_open") {
    const OpenDialogRequest request = read_open_dialog_request(args);
    app_.open_dialog_impl(*this, request, [reply, request](OpenDialogAnswer chosen) {
      reply->resolve(open_dialog_answer_json(request, chosen));
    });
  } else if (name == "shell:window_minimize") {
    // Calls the backend directly, without the hop through on_main, as page calls are already
    // handled on the main thread.
    answer(minimize_impl());
  } else if (name == "shell:window_toggle_maximize") {
    answer(toggle_maximize_impl());
  } else if (name == "shell:window_start_dragging") {
    answer(start_dragging_impl());
  } else if (name == "shell:window_close") {
    // Answered first: the page goes with the window.
    reply->resolve(nullptr);
    // Posted, so the current call finishes before the window can go. It takes the close request
    // route, so the handler may still prevent it: the page's resolved promise means that closing
    // was asked for, not that it happened.
    std::weak_ptr<Window> weak = weak_from_this();
    app_.post([weak] {
      if (auto self = weak.lock()) self->deliver_close_request();
    });
  } else {
    reply->reject("Command " + name + " not found");
  }
}

// ---- App ------------------------------------------------------------------------------------

App::App(AppConfig config, std::string backend_name)
    : config_(std::move(config)),
      backend_name_(std::move(backend_name)),
      main_thread_(std::this_thread::get_id()) {}

App::~App() = default;

// True means queued, not run: tasks still waiting when the loop ends are dropped. After that, new
// ones are refused.
bool App::post(std::function<void()> task) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (loop_ended_) return false;
    // Only the step from empty to non-empty needs a wake-up, because drain_tasks takes the whole
    // queue. Three posts before a drain wake the loop once.
    wake = tasks_.empty();
    tasks_.push_back(std::move(task));
  }
  if (wake) wake_impl();
  return true;
}

void App::drain_tasks() {
  // Takes what is queued now; tasks that post more are run on the next wake-up, so a task that
  // keeps re-posting itself cannot starve the native events.
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(tasks_);
  }
  for (auto& task : batch) {
    // Once a task has ended the loop, the rest of the batch is destroyed without running.
    if (ending_) break;
    task();
  }
}

int App::run(RunEventHandler handler) {
  {
    std::lock_guard lock(mu_);
    // A nested or second run returns at once and leaves its handler unused.
    if (running_ || loop_ended_) return exit_code_;  // one loop per app
    running_ = true;
  }
  run_handler_ = std::move(handler);
  // Lives until run() returns, after which the earlier signal handling is back. The callback comes
  // on the watcher thread, so it does no more than post a request.
  QuitSignalRoute signals([weak = weak_from_this()] {
    if (auto app = weak.lock()) app->request_terminate();
  });
  // Tasks posted during setup are waiting; let the loop see them.
  wake_impl();
  run_loop_impl();

  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    // Set under the same lock that empties the queue, so no task can slip in between and wait for
    // a loop that is gone.
    loop_ended_ = true;
    running_ = false;
    dropped.swap(tasks_);
  }
  dropped.clear();  // outside the lock: dropping may fail waiting callers
  // Comes after the queue is closed, so anything the handler posts now is refused.
  deliver_run_event(RunEventKind::exit, exit_code_);
  return exit_code_;
}

void App::deliver_run_event(RunEventKind kind, std::optional<int> code) {
  RunEvent event(kind, code);
  if (run_handler_) run_handler_(*this, event);
}

// Goes through request_exit on the main thread, so the run handler can still prevent it. True only
// says that the request was queued.
bool App::exit(int code) {
  return post([this, code] { request_exit(code); });
}

// An empty code marks an exit because the last window closed; the handler sees the difference, and
// the exit code becomes 0 if the exit goes ahead.
void App::request_exit(std::optional<int> code) {
  if (ending_) return;
  RunEvent event(RunEventKind::exit_requested, code);
  if (run_handler_) run_handler_(*this, event);
  if (event.exit_prevented()) return;
  end_loop(code.value_or(0));
}

// The first caller decides the exit code and later calls change nothing. The code is stored before
// the loop is told to stop, because run() returns it.
void App::end_loop(int code) {
  if (ending_) return;
  ending_ = true;
  exit_code_ = code;
  quit_loop_impl();
}

// The hook is set and read on the main thread only and so needs no lock. From another thread it
// takes effect in queue order: a terminate request posted earlier still meets the old hook.
void App::set_should_terminate(ShouldTerminateHook hook) {
  if (is_main_thread()) {
    should_terminate_ = std::move(hook);
  } else {
    post([this, hook = std::move(hook)]() mutable { should_terminate_ = std::move(hook); });
  }
}

bool App::request_terminate() {
  return post([this] { handle_terminate_request(); });
}

// Asks the hook, not the run handler: this route sends no exit_requested event. Without a hook the
// loop ends with code 0.
void App::handle_terminate_request() {
  if (ending_ || terminate_pending_) return;
  const TerminateReply reply = should_terminate_ ? should_terminate_(*this) : TerminateReply::now;
  switch (reply) {
    case TerminateReply::now:
      end_loop(0);
      break;
    case TerminateReply::cancel:
      break;
    case TerminateReply::later:
      // Further requests are ignored until reply_should_terminate clears this, so the hook is not
      // asked again while its answer is open.
      terminate_pending_ = true;
      break;
  }
}

// Because it is posted, a hook may call this before it returns `later`: the reply runs only after
// the pending mark is set. A reply with nothing pending is ignored, and a refusal lets the next
// request ask the hook again.
bool App::reply_should_terminate(bool terminate) {
  return post([this, terminate] {
    if (!terminate_pending_) return;
    terminate_pending_ = false;
    if (terminate) end_loop(0);
  });
}

base::Result<std::shared_ptr<Window>> App::create_window(WindowOptions options) {
  return on_main<std::shared_ptr<Window>>(
      [this, options = std::move(options)]() mutable -> base::Result<std::shared_ptr<Window>> {
        if (options.label.empty()) return base::err("a window needs a label");
        {
          // Held only for the lookup and released before the backend creates the window. Creation
          // runs on the main thread.
          std::lock_guard lock(mu_);
          if (windows_.count(options.label)) {
            return base::err("a window with the label `" + options.label + "` already exists");
          }
        }
        // An empty URL is allowed and skips the check.
        if (!options.url.empty()) {
          if (auto checked = check_absolute_url(options.url); !checked) {
            return base::err(checked.error());
          }
        }
        // Takes the options by reference, and the Window constructor moves the callbacks out of
        // them, so those are not to be used after this.
        auto made = create_window_impl(options);
        if (!made) return made;
        std::lock_guard lock(mu_);
        windows_.emplace((*made)->label(), *made);
        return made;
      });
}

// Gives null for an unknown label. The result shares ownership, so it can outlive the window's
// closing, and later calls on it then fail with "window closed".
std::shared_ptr<Window> App::window(std::string_view label) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

void App::destroy_window(Window& window) {
  if (window.closed()) return;
  // Marked first, so that a native teardown which reports back through the deliver methods, or
  // calls this again, returns early.
  window.mark_closed();
  auto keep = window.shared_from_this();  // the map may hold the last reference
  window.destroy_impl();
  bool none_left = false;
  {
    std::lock_guard lock(mu_);
    windows_.erase(window.label());
    none_left = windows_.empty();
  }
  // Done after the lock is released, since the run handler may look up or create windows. If it
  // prevents the exit, the app goes on without windows.
  if (none_left) request_exit(std::nullopt);
}

// Takes the whole map at once, so lookups find nothing during the teardown. Unlike destroy_window,
// it does not ask for an exit.
void App::close_all_windows() {
  std::map<std::string, std::shared_ptr<Window>, std::less<>> windows;
  {
    std::lock_guard lock(mu_);
    windows.swap(windows_);
  }
  for (auto& [label, window] : windows) {
    if (window->closed()) continue;
    window->mark_closed();
    window->destroy_impl();
  }
}

// False sends show_message_dialog on to show a new dialog.
bool App::present_dialog_impl(const std::string&) { return false; }

bool App::show_message_dialog(MessageDialog dialog, DialogAnswerHandler on_answer) {
  return post([this, dialog = std::move(dialog), on_answer = std::move(on_answer)]() mutable {
    // When the backend can bring forward a dialog with this key, no second one is shown, and the
    // handler passed with this call is dropped without an answer.
    if (!dialog.key.empty() && present_dialog_impl(dialog.key)) return;
    show_dialog_impl(dialog, [weak = weak_from_this(), on_answer = std::move(on_answer)](DialogAnswer answer) {
      // The answer runs on a thread of its own, so it may block or post back to the loop.
      auto self = weak.lock();
      if (!on_answer || !self) return;
      self->answer_threads_.submit([on_answer, answer] { on_answer(answer); });
    });
  });
}

void App::set_command_handler(CommandHandler handler) {
  std::lock_guard lock(mu_);
  command_handler_ = std::move(handler);
}

// Works on a copy of the window list, so page_event_impl runs without the lock.
bool App::emit(std::string event, nlohmann::json payload) {
  return post([this, event = std::move(event), payload = std::move(payload)] {
    std::vector<std::shared_ptr<Window>> open;
    {
      std::lock_guard lock(mu_);
      for (auto& [label, w] : windows_) open.push_back(w);
    }
    for (auto& w : open) {
      // Tested for each window in turn, because handing the event to one may have closed another.
      if (!w->closed()) w->page_event_impl(event, payload);
    }
  });
}

// The default counts as cancelled and answers at once, so a page that asks gets null and does not
// wait.
void App::open_dialog_impl(Window&, const OpenDialogRequest&, std::function<void(OpenDialogAnswer)> answered) {
  answered(std::nullopt);
}

void App::use_clock(std::shared_ptr<base::Clock> clock) {
  // Null keeps the current clock. A replacement belongs before the first page end, since
  // deliver_page_end subtracts stored times of the earlier clock from the new one's.
  if (clock) clock_ = std::move(clock);
}

base::ThreadPool::Options App::answer_pool_options() {
  base::ThreadPool::Options o;
  o.stack_bytes = base::kMiB;
  o.idle_retire = std::chrono::seconds(5);
  o.name = "qb-dialog";
  return o;
}

base::Status App::run_setup(const std::function<base::Status(App&)>& setup) {
  if (!setup) return base::ok_status();
  return setup(*this);
}

bool is_asset_url(std::string_view url) {
  // The slash after the host is part of the prefix, so a host that merely begins with "localhost",
  // or one followed by a port, does not match.
  const std::string prefix = std::string(kAssetScheme) + "://localhost/";
  return url.starts_with(prefix);
}

// ---- Resource folder ------------------------------------------------------------------------

base::Result<std::filesystem::path> resource_dir() {
  std::error_code ec;
  // The link gives the real path of the running program, whatever the working directory or the
  // name it was started by. The error_code form reports a failure without throwing.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::err("cannot locate the executable: " + ec.message());
  // For a program at /opt/app/bin/app this gives /opt/app/Resources. The ".." is resolved in the
  // text only, and whether the folder exists is not checked.
  return (exe.parent_path() / ".." / "Resources").lexically_normal();
}

}  // namespace platform::shell
