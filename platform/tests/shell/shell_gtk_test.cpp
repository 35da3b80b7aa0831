// The real window: GTK 3 + WebKitGTK under a virtual X display (run by xvfb-run). Pages come from
// a loopback HTTP responder, data: URLs and the compiled-in asset scheme. Screenshots of the X
// screen are written to the working folder (shell_gtk_window.png, shell_gtk_dialog.png).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/http/server.h"
#include "base/sync/thread_pool.h"
#include "platform/shell/gtk/gtk_shell.h"
#include "platform/shell/shell.h"
#include "platform/tests/shell/x11_probe.h"
#include "tests/support/loopback_origin.h"
#include "tests/support/webkit_page.h"
#include "tests/support/window_manager.h"

namespace platform::shell {
namespace {

// A fresh HOME for the engine's data folders and downloads, set before GLib reads it.
class TempHome : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/shell-gtk-home-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    ::setenv("HOME", tmpl, 1);
    ::setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ / ".local/share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home_ / ".cache").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
  std::filesystem::path home_;
};
auto* const g_home = static_cast<TempHome*>(::testing::AddGlobalTestEnvironment(new TempHome));

// A fixed page by path on 127.0.0.1: a page with links of each kind, and a file to download.
constexpr const char* kFileBody = "downloaded bytes\n";

base::http::Response loopback_page(const std::string& target) {
  if (target == "/page") {
    auto r = base::http::Response::bytes(
        200,
        "<!doctype html><html><head><title>loopback</title></head>"
        "<body style='background:#1b3350;color:#eef;font:24px sans-serif'>"
        "<h1>Served from 127.0.0.1</h1>"
        "<a id='out' href='https://example.invalid/'>outside</a> "
        "<a id='other' href='http://127.0.0.1:8088/'>other port</a> "
        "<a id='pop' target='_blank' href='https://example.invalid/pop'>new window</a> "
        "<a id='file' href='/file.bin'>download</a></body></html>");
    r.add_header("Content-Type", "text/html");
    return r;
  }
  if (target == "/file.bin") {
    auto r = base::http::Response::bytes(200, kFileBody);
    r.add_header("Content-Type", "application/octet-stream");
    r.add_header("Content-Disposition", "attachment; filename=\"file.bin\"");
    return r;
  }
  return base::http::Response::bytes(404, "not here");
}

using testsupport::eval_js;
using testsupport::pump_for;
using testsupport::pump_until;

std::string uri_of(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri ? uri : "";
}

// The title arrives from the page on its own, after the load has finished.
std::string title_of(WebKitWebView* view) {
  const char* t = webkit_web_view_get_title(view);
  return t ? t : "";
}

bool loaded(WebKitWebView* view, const std::string& uri) {
  return !webkit_web_view_is_loading(view) && uri_of(view) == uri;
}

// The URIs whose loads finished in a web view, in order.
class LoadWatch {
 public:
  explicit LoadWatch(WebKitWebView* view) : view_(view) {
    id_ = g_signal_connect(view, "load-changed",
                           G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer self) {
                             if (e == WEBKIT_LOAD_FINISHED) {
                               static_cast<LoadWatch*>(self)->done_.push_back(uri_of(v));
                             }
                           }),
                           this);
  }
  ~LoadWatch() { g_signal_handler_disconnect(view_, id_); }
  bool finished(const std::string& uri) const {
    return std::find(done_.begin(), done_.end(), uri) != done_.end();
  }

 private:
  WebKitWebView* view_;
  gulong id_ = 0;
  std::vector<std::string> done_;
};


void screenshot(const char* path) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                               gdk_window_get_height(root));
  ASSERT_NE(shot, nullptr);
  EXPECT_TRUE(gdk_pixbuf_save(shot, path, "png", nullptr, nullptr));
  g_object_unref(shot);
}

int web_view_toplevels() {
  int n = 0;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
    if (child && WEBKIT_IS_WEB_VIEW(child)) ++n;
  }
  g_list_free(all);
  return n;
}

std::vector<GtkWidget*> open_message_dialogs() {
  std::vector<GtkWidget*> found;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
      found.push_back(GTK_WIDGET(l->data));
    }
  }
  g_list_free(all);
  return found;
}

GtkWidget* open_message_dialog() {
  const auto all = open_message_dialogs();
  return all.empty() ? nullptr : all.back();
}

GtkWidget* button_labelled(GtkWidget* widget, const std::string& label) {
  if (GTK_IS_BUTTON(widget)) {
    const char* l = gtk_button_get_label(GTK_BUTTON(widget));
    if (l && label == l) return widget;
  }
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* l = children; l && !found; l = l->next) {
    found = button_labelled(GTK_WIDGET(l->data), label);
  }
  g_list_free(children);
  return found;
}

// The labels of the buttons in `widget`, in the order they are laid out.
void button_labels(GtkWidget* widget, std::vector<std::string>& out) {
  if (GTK_IS_BUTTON(widget)) {
    const char* l = gtk_button_get_label(GTK_BUTTON(widget));
    out.push_back(l ? l : "");
    return;
  }
  if (!GTK_IS_CONTAINER(widget)) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* l = children; l; l = l->next) button_labels(GTK_WIDGET(l->data), out);
  g_list_free(children);
}

// A Return key press on `window`, handled as GTK handles one from the keyboard.
void press_return(GtkWidget* window) {
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
  event->key.send_event = TRUE;
  event->key.time = GDK_CURRENT_TIME;
  event->key.keyval = GDK_KEY_Return;
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), GDK_KEY_Return,
                                        &keys, &n) && n > 0) {
    event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
  }
  g_free(keys);
  gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
  gtk_main_do_event(event);
  gdk_event_free(event);
}

AppConfig test_config() {
  AppConfig c;
  c.product_name = "Shell Test";
  c.main_binary_name = "shell_gtk_test";
  c.version = "0.0.1";
  c.identifier = "com.example.shell-test";
  c.assets["/index.html"] =
      "<!doctype html><html><head><title>compiled in</title></head>"
      "<body style='background:#0a0c10'></body></html>";
  Icon icon{16, 16, std::string(16 * 16 * 4, '\x80')};
  c.icon = icon;
  return c;
}

std::shared_ptr<App> build_gtk(std::function<base::Status(App&)> setup) {
  BuildOptions options;
  options.config = test_config();
  options.backend = Backend::gtk;
  options.setup = std::move(setup);
  auto made = build(std::move(options));
  EXPECT_TRUE(made.ok()) << made.error();
  if (!made) std::abort();
  EXPECT_EQ((*made)->backend_name(), "gtk");
  return *made;
}

// An app with one small window "main" titled `title` on a plain page.
std::shared_ptr<App> build_small_window(const char* title) {
  return build_gtk([title](App& a) {
    WindowOptions o;
    o.label = "main";
    o.title = title;
    o.url = "data:text/html,<body style='background:%23203040'>";
    o.inner_size = {480, 320};
    return a.create_window(std::move(o)).ok() ? base::ok_status() : base::err("no window");
  });
}

// Runs the app's loop; a loop still running after 30 s is ended with a code no step uses (99).
int run_bounded(App& app, RunEventHandler handler) {
  std::promise<void> finished;
  std::thread watchdog([&app, f = finished.get_future()] {
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) app.exit(99);
  });
  const int code = app.run(std::move(handler));
  finished.set_value();
  watchdog.join();
  return code;
}

TEST(GtkShell, RealWindowKeepsItsPolicyParksVisiblyAndEndsWithTheExitCode) {
  testsupport::LoopbackOrigin pages(loopback_page);
  const std::string origin = pages.origin();
  const std::string first_url =
      "data:text/html,<title>first</title><body style='background:%230a0c10'>";
  std::vector<std::string> refused, new_windows;
  std::vector<DownloadEvent> downloads;
  bool handlers_on_main = true;
  std::shared_ptr<App> app = build_gtk([&](App& a) {
    auto prefs = a.web_preferences();
    for (const char* key : {"WebGPU", "HiddenPageDOMTimerThrottling"}) {
      EXPECT_TRUE(prefs.set_feature(key, std::string(key) == "WebGPU")) << key;
    }
    WindowOptions o;
    o.label = "main";
    o.title = "Shell Test";
    o.url = first_url;
    o.inner_size = {640, 400};
    o.min_inner_size = Size{320, 200};
    o.preferences = prefs;
    o.on_navigation = [&, origin](const std::string& url) {
      handlers_on_main = handlers_on_main && a.is_main_thread();
      const bool ok = url.rfind("data:", 0) == 0 || url.rfind(origin + "/", 0) == 0 ||
                      url.rfind(std::string(kAssetScheme) + ":", 0) == 0;
      if (!ok) refused.push_back(url);
      return ok;
    };
    o.on_new_window = [&](const std::string& url) { new_windows.push_back(url); };
    o.on_download = [&](const DownloadEvent& e) {
      downloads.push_back(e);
      return true;
    };
    return a.create_window(std::move(o)).ok() ? base::ok_status() : base::err("no window");
  });
  auto win = app->window("main");
  ASSERT_TRUE(win);
  WebKitWebView* view = gtk::native_web_view(*win);
  GtkWidget* top = gtk::native_window(*win);
  ASSERT_TRUE(view && top);
  LoadWatch loads(view);
  ASSERT_TRUE(pump_until([&] { return loads.finished(first_url); }));
  ASSERT_TRUE(pump_until([&] { return title_of(view) == "first"; }));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(top)), "Shell Test");

  // The compiled-in page, from the asset scheme.
  const std::string asset = std::string(kAssetScheme) + "://localhost/index.html";
  ASSERT_TRUE(win->load_url(asset).ok());
  ASSERT_TRUE(pump_until([&] { return loads.finished(asset); }));
  ASSERT_TRUE(pump_until([&] { return title_of(view) == "compiled in"; }));

  // The loopback page.
  const std::string page = origin + "/page";
  ASSERT_TRUE(win->load_url(page).ok());
  ASSERT_TRUE(pump_until([&] { return loads.finished(page); }));
  ASSERT_TRUE(pump_until([&] { return title_of(view) == "loopback"; }));
  pump_for(300);  // let it paint for the picture
  screenshot("shell_gtk_window.png");

  // Refused navigations leave the page where it is and never reach the network.
  for (const char* id : {"out", "other"}) {
    ASSERT_TRUE(eval_js(view, std::string("document.getElementById('") + id + "').click()"));
  }
  ASSERT_TRUE(pump_until([&] { return refused.size() >= 2; }));
  EXPECT_EQ(refused, (std::vector<std::string>{"https://example.invalid/", "http://127.0.0.1:8088/"}));
  EXPECT_TRUE(loaded(view, page));
  EXPECT_EQ(eval_js(view, "document.title"), "loopback");

  // A link with a target and a page script's window.open ask for a new window: the handler hears
  // of each, no window appears, and the script gets none.
  ASSERT_TRUE(eval_js(view, "document.getElementById('pop').click()"));
  ASSERT_TRUE(pump_until([&] { return !new_windows.empty(); }));
  EXPECT_EQ(eval_js(view, "String(window.open('https://example.invalid/opened'))"), "null");
  ASSERT_TRUE(pump_until([&] { return new_windows.size() >= 2; }));
  EXPECT_EQ(new_windows, (std::vector<std::string>{"https://example.invalid/pop", "https://example.invalid/opened"}));
  EXPECT_EQ(web_view_toplevels(), 1);

  // A download: asked for, then finished with the file where the handler is told.
  ASSERT_TRUE(eval_js(view, "document.getElementById('file').click()"));
  ASSERT_TRUE(pump_until([&] { return downloads.size() >= 2; }));
  EXPECT_EQ(downloads[0].kind, DownloadEvent::Kind::requested);
  EXPECT_EQ(downloads[0].url, origin + "/file.bin");
  EXPECT_EQ(downloads[1].kind, DownloadEvent::Kind::finished);
  EXPECT_TRUE(downloads[1].success);
  ASSERT_TRUE(downloads[1].destination);
  std::ifstream file(*downloads[1].destination);
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, kFileBody) << *downloads[1].destination;
  // The download began as a navigation; WebKit may still be settling it back into the page.
  EXPECT_TRUE(pump_until([&] { return loaded(view, page); }));
  // The page was fetched once: the refusals did not reload it.
  EXPECT_EQ(pages.paths(), (std::vector<std::string>{"/page", "/file.bin"}));

  // Parked: transparent and click-through, still mapped, and the page still sees itself shown.
  EXPECT_GT(input_shape_rects(top), 0);
  ASSERT_TRUE(win->set_parked(true).ok());
  EXPECT_EQ(gtk_widget_get_opacity(top), 0.0);
  EXPECT_EQ(input_shape_rects(top), 0);
  EXPECT_EQ(wm_opacity(top), 0ul);
  EXPECT_TRUE(gtk_widget_get_mapped(top));
  pump_for(200);
  EXPECT_EQ(eval_js(view, "document.visibilityState"), "visible");
  EXPECT_EQ(eval_js(view, "String(document.hidden)"), "false");

  ASSERT_TRUE(win->set_parked(false).ok());
  EXPECT_EQ(gtk_widget_get_opacity(top), 1.0);
  EXPECT_GT(input_shape_rects(top), 0);
  EXPECT_NE(wm_opacity(top), 0ul);

  // Hidden for real, the page knows (the reason parking never hides).
  ASSERT_TRUE(win->hide().ok());
  ASSERT_TRUE(pump_until([&] { return eval_js(view, "document.visibilityState") == "hidden"; }));
  ASSERT_TRUE(win->show().ok());
  ASSERT_TRUE(pump_until([&] { return eval_js(view, "document.visibilityState") == "visible"; }));

  EXPECT_TRUE(win->remove_injected_scripts());
  EXPECT_FALSE(win->disable_occlusion_detection());
  EXPECT_TRUE(handlers_on_main);

  // The loop: work posted from another thread runs on the main thread; exit ends with its code.
  std::vector<std::pair<RunEventKind, std::optional<int>>> events;
  std::atomic<bool> posted_on_main{false};
  std::thread other([&] {
    app->post([&] { posted_on_main = app->is_main_thread(); });
    // A window call from another thread waits for the main thread and comes back.
    EXPECT_TRUE(win->set_focus().ok());
    app->exit(3);
  });
  const int code = app->run([&](App&, RunEvent& e) { events.emplace_back(e.kind(), e.exit_code()); });
  other.join();
  EXPECT_EQ(code, 3);
  EXPECT_TRUE(posted_on_main);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], std::make_pair(RunEventKind::exit_requested, std::optional<int>(3)));
  EXPECT_EQ(events[1].first, RunEventKind::exit);
  EXPECT_FALSE(app->post([] {}));
}

// Pages that send themselves elsewhere without a click: each such navigation is asked before it
// starts, so a refused one never reaches the network and the page stays (a mail address too); a
// frame the page embeds loads without being asked.
TEST(GtkShell, ThePagesOwnNavigationsAreAskedBeforeTheyStartWhileEmbeddedFramesLoadUnasked) {
  testsupport::LoopbackOrigin other(loopback_page);  // an origin the handler refuses
  const std::string o = other.origin();
  std::vector<std::string> asked;
  std::shared_ptr<App> app = build_gtk([&](App& a) {
    WindowOptions o;
    o.label = "main";
    o.on_navigation = [&](const std::string& url) {
      asked.push_back(url);
      return url.rfind("data:", 0) == 0;
    };
    return a.create_window(std::move(o)).ok() ? base::ok_status() : base::err("no window");
  });
  auto win = app->window("main");
  ASSERT_TRUE(win);
  WebKitWebView* view = gtk::native_web_view(*win);
  struct Case {
    const char* how;
    std::string page;    // a data: page titled "host"
    std::string target;  // where it sends itself
  } cases[] = {
      {"a script, once its frame has loaded",
       "<iframe src='" + o + "/framed' onload=\"location.href='" + o + "/script'\"></iframe>", o + "/script"},
      {"a meta refresh", "<meta http-equiv='refresh' content='0;url=" + o + "/refresh'>", o + "/refresh"},
      {"location.replace", "<script>location.replace('" + o + "/replace')</script>", o + "/replace"},
      {"a script, to a host that does not answer", "<script>location.href='http://unreachable.invalid/'</script>",
       "http://unreachable.invalid/"},
      // An address the web view cannot show is judged as a clicked one would be (and never loads).
      {"a script, to a mail address", "<script>location.href='mailto:someone@example.invalid'</script>",
       "mailto:someone@example.invalid"},
  };
  for (const auto& c : cases) {
    const std::string page = "data:text/html,<title>host</title>" + c.page;
    ASSERT_TRUE(win->load_url(page).ok());
    ASSERT_TRUE(pump_until([&] { return std::find(asked.begin(), asked.end(), c.target) != asked.end(); }))
        << c.how << ": " << ::testing::PrintToString(asked);
    const auto paths = other.paths();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), c.target.substr(o.size())), 0)
        << c.how << ": the refused address was fetched";
    ASSERT_TRUE(pump_until([&] { return loaded(view, page); })) << c.how;
    EXPECT_EQ(eval_js(view, "document.title"), "host") << c.how;
  }
  // The frame loaded without being asked (another origin: loaded, not readable from the page).
  EXPECT_EQ(other.paths().front(), "/framed");
  EXPECT_EQ(std::find(asked.begin(), asked.end(), o + "/framed"), asked.end());
  win->load_url("data:text/html,<title>host</title><iframe src='" + o + "/framed'></iframe>");
  ASSERT_TRUE(pump_until([&] { return other.paths().size() >= 2; }));
  ASSERT_TRUE(pump_until([&] {
    return eval_js(view, "String(document.querySelector('iframe') !== null && "
                         "document.querySelector('iframe').contentDocument === null)") == "true";
  }));
  EXPECT_EQ(std::count(asked.begin(), asked.end(), o + "/framed"), 0);
}

// Another program destroys the window's X window: GTK destroys the widgets with it, and the
// window closes as an unprevented close would (the app's last window: the app ends) instead of
// keeping the freed widgets and working on them. (The engine's own handlers may still ask the X
// server about the gone window; such errors end a GTK program unless trapped, so the test traps
// them and checks what the shell does.)
TEST(GtkShell, AWindowDestroyedByAnotherProgramClosesAndTheAppEnds) {
  std::shared_ptr<App> app = build_small_window("Destroyed elsewhere");
  auto win = app->window("main");
  ASSERT_TRUE(win);
  GtkWidget* top = gtk::native_window(*win);
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(top); }));
  IgnoredXErrors ignored;
  std::vector<RunEventKind> events;
  app->post([&] { EXPECT_TRUE(destroy_from_another_client(top)); });
  const int code = run_bounded(*app, [&](App&, RunEvent& e) { events.push_back(e.kind()); });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(events, (std::vector<RunEventKind>{RunEventKind::exit_requested, RunEventKind::exit}));
  EXPECT_TRUE(win->closed());
  EXPECT_EQ(app->window("main"), nullptr);
  EXPECT_EQ(gtk::native_window(*win), nullptr);
  EXPECT_EQ(gtk::native_web_view(*win), nullptr);
}

TEST(GtkShell, DialogsAnswerOnAnotherThreadAndQuitRequestsReachTheHook) {
  std::shared_ptr<App> app = build_small_window("Dialogs");

  struct Case {
    const char* action;  // a button label, "Return" for the key, or "" to close the dialog's window
    DialogAnswer expected;
  } cases[] = {{"Return", DialogAnswer::ok}, {"Quit", DialogAnswer::ok}, {"Keep Running", DialogAnswer::cancel},
               {"", DialogAnswer::closed}};
  bool first = true;
  for (const auto& c : cases) {
    std::promise<std::pair<DialogAnswer, bool>> answer;
    MessageDialog d{DialogKind::warning, "Quit Shell Test while jobs are working?",
                    "2 job(s) running and 1 queued.", "Quit", "Keep Running", ""};
    ASSERT_TRUE(app->show_message_dialog(
        d, [&](DialogAnswer a) { answer.set_value({a, app->is_main_thread()}); }));
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(pump_until([&] { return (dialog = open_message_dialog()) != nullptr; }));
    if (first) {
      pump_for(300);
      screenshot("shell_gtk_dialog.png");
      first = false;
    }
    // The confirming button comes first and is the default (drawn as such) and the focused one.
    std::vector<std::string> labels;
    button_labels(dialog, labels);
    EXPECT_EQ(labels, (std::vector<std::string>{"Quit", "Keep Running"}));
    GtkWidget* quit = button_labelled(dialog, "Quit");
    EXPECT_EQ(gtk_window_get_default_widget(GTK_WINDOW(dialog)), quit);
    EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(dialog)), quit);
    EXPECT_TRUE(gtk_style_context_has_class(gtk_widget_get_style_context(quit), GTK_STYLE_CLASS_SUGGESTED_ACTION));
    EXPECT_FALSE(gtk_style_context_has_class(gtk_widget_get_style_context(button_labelled(dialog, "Keep Running")),
                                             GTK_STYLE_CLASS_SUGGESTED_ACTION));
    if (std::string(c.action) == "Return") {
      press_return(dialog);
    } else if (*c.action) {
      GtkWidget* button = button_labelled(dialog, c.action);
      ASSERT_NE(button, nullptr) << c.action;
      gtk_button_clicked(GTK_BUTTON(button));
    } else {
      gtk_window_close(GTK_WINDOW(dialog));
    }
    auto f = answer.get_future();
    ASSERT_TRUE(pump_until([&] {
      return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
    const auto [got, on_main] = f.get();
    EXPECT_EQ(got, c.expected) << c.action;
    EXPECT_FALSE(on_main);
    EXPECT_EQ(open_message_dialog(), nullptr);
  }

  // Asked again while a dialog with the same key shows: that one comes forward, no second one
  // appears, and only its answer comes.
  {
    std::atomic<int> first{0}, second{0};
    MessageDialog d{DialogKind::warning, "Quit?", "1 job(s) running.", "Quit", "Keep Running", "quit"};
    ASSERT_TRUE(app->show_message_dialog(d, [&](DialogAnswer a) { first = a == DialogAnswer::cancel ? 1 : 2; }));
    ASSERT_TRUE(pump_until([&] { return open_message_dialog() != nullptr; }));
    ASSERT_TRUE(app->show_message_dialog(d, [&](DialogAnswer) { second = 1; }));
    // Tasks run in order: once this one has, the second request has been handled.
    std::atomic<bool> handled{false};
    app->post([&] { handled = true; });
    ASSERT_TRUE(pump_until([&] { return handled.load(); }));
    ASSERT_EQ(open_message_dialogs().size(), 1u);
    gtk_button_clicked(GTK_BUTTON(button_labelled(open_message_dialog(), "Keep Running")));
    ASSERT_TRUE(pump_until([&] { return first.load() != 0; }));
    EXPECT_EQ(first.load(), 1);
    // Once it is answered, the key is free again.
    ASSERT_TRUE(app->show_message_dialog(d, [&](DialogAnswer) { second = 2; }));
    ASSERT_TRUE(pump_until([&] { return open_message_dialog() != nullptr; }));
    gtk_window_close(GTK_WINDOW(open_message_dialog()));
    ASSERT_TRUE(pump_until([&] { return second.load() == 2; }));
  }

  // A quit signal is put to the hook, which answers `later`; a reply from another thread settles
  // it with `false` and the app runs on. Then a close request that is prevented, and one that
  // closes the last window, which asks to exit without a code.
  auto win = app->window("main");
  GtkWidget* top = gtk::native_window(*win);
  int closes = 0;
  win->on_event([&](Window&, WindowEvent& e) {
    if (e.kind() != WindowEventKind::close_requested) return;
    if (++closes == 1) {
      e.prevent_close();
      gtk_window_close(GTK_WINDOW(top));
    }
  });
  int asked = 0;
  base::ThreadPool replies{base::ThreadPool::Options{}};  // stopped once the loop has ended
  app->set_should_terminate([&](App& a) {
    ++asked;
    replies.submit([&a, top] {
      a.reply_should_terminate(false);
      a.post([top] { gtk_window_close(GTK_WINDOW(top)); });
    });
    return TerminateReply::later;
  });
  app->post([] { ::raise(SIGTERM); });
  std::vector<std::pair<RunEventKind, std::optional<int>>> events;
  const int code = run_bounded(*app, [&](App&, RunEvent& e) { events.emplace_back(e.kind(), e.exit_code()); });
  replies.shutdown(std::chrono::seconds(10));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(closes, 2);
  EXPECT_EQ(app->window("main"), nullptr);
  EXPECT_EQ(web_view_toplevels(), 0);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], std::make_pair(RunEventKind::exit_requested, std::optional<int>()));
  EXPECT_EQ(events[1], std::make_pair(RunEventKind::exit, std::optional<int>(0)));
}

// Under a window manager (run apart: it changes how every window gets the focus). A parked
// window gives up the focus and does not take it back when the manager hands it round; the user
// picking it in the task bar reaches the app as a reopen, and un-parked it takes the focus again.
TEST(GtkShellUnderAWindowManager, AParkedWindowTakesNoFocusAndATaskBarPickIsAReopen) {
  testsupport::WindowManager wm;
  ASSERT_TRUE(wm.running()) << "openbox did not start";
  std::shared_ptr<App> app = build_small_window("Parking");
  auto win = app->window("main");
  GtkWidget* top = gtk::native_window(*win);
  ASSERT_TRUE(pump_until([&] { return gtk_window_is_active(GTK_WINDOW(top)); })) << "the manager gave no focus";
  const unsigned long xid = x11_window_id(top);
  int focus_gained = 0;
  win->on_event([&](Window&, WindowEvent& e) {
    if (e.kind() == WindowEventKind::focused && e.focused()) ++focus_gained;
  });

  ASSERT_TRUE(win->set_parked(true).ok());
  // Whatever the manager does about the focus given up, it has done, and it has reached us.
  ASSERT_TRUE(wm.sync());
  gdk_display_sync(gdk_display_get_default());
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  EXPECT_EQ(focus_gained, 0);
  EXPECT_FALSE(gtk_window_is_active(GTK_WINDOW(top)));
  EXPECT_FALSE(wm.has_focus(xid));

  // Picked in the task bar: a reopen, on which the app un-parks and focuses the window.
  ASSERT_TRUE(wm.activate(xid));
  std::vector<RunEventKind> events;
  const int code = run_bounded(*app, [&](App& a, RunEvent& e) {
    events.push_back(e.kind());
    if (e.kind() != RunEventKind::reopen) return;
    EXPECT_TRUE(win->set_parked(false).ok());
    EXPECT_TRUE(win->set_focus().ok());
    a.exit(0);
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(events, (std::vector<RunEventKind>{RunEventKind::reopen, RunEventKind::exit_requested, RunEventKind::exit}));
  EXPECT_TRUE(pump_until([&] { return gtk_window_is_active(GTK_WINDOW(top)) && wm.has_focus(xid); }));
}

}  // namespace
}  // namespace platform::shell
