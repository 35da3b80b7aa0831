// The page commands in a real window (GTK 3 + WebKitGTK under xvfb-run): a page of the compiled-in
// assets under its security policy calls a command and gets the answer, hears an event, opens a
// file dialog that the test answers; a page from elsewhere gets no object and is not heard; the
// window's size, minimum, stacking and position follow the calls mini mode makes.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/shell/gtk/gtk_shell.h"
#include "platform/shell/shell.h"
#include "tests/support/webkit_page.h"

namespace platform::shell {
namespace {

using nlohmann::json;

using testsupport::page_value;
using testsupport::pump_for;
using testsupport::pump_until;

// Waits until the page expression is neither undefined nor null; its text then.
std::string wait_value(WebKitWebView* view, const std::string& expression) {
  // Asks again and again, running the main loop in between so that the page's promises can settle.
  // If the wait gives up first, the last "undefined" or "null" is returned and the caller's
  // comparison fails with it.
  std::string last;
  pump_until([&] {
    last = page_value(view, expression).value_or("undefined");
    // A result that is truly null looks like one that has not come yet, so a test that expects
    // null must use page_value directly.
    if (last == "undefined" || last == "null") {
      pump_for(20);
      return false;
    }
    return true;
  });
  return last;
}

GtkWidget* file_chooser() {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    // Hidden dialogs are passed over, so one that was already answered is not mistaken for a new
    // one. With several visible, the last in the list wins.
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
  }
  // Frees only the list; the windows in it still belong to GTK.
  g_list_free(all);
  return found;
}

// Script only from the app's own files and connections only to itself: the inline script and the
// outside fetch in the page below must both fail.
constexpr const char* kPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
    "script-src 'self'; connect-src 'self'";

AppConfig page_config() {
  AppConfig c;
  c.product_name = "Page API Test";
  c.main_binary_name = "page_api_gtk_test";
  c.version = "0.0.1";
  c.identifier = "com.example.page-api-test";
  // The first text names the object the page finds on window, and the second comes back as its
  // `os`, although the window here is GTK.
  c.page_commands = {"__TEST_SHELL__", "macos"};
  c.content_security_policy = kPolicy;
  c.assets["/index.html"] =
      "<!doctype html><html><head><title>page</title>"
      "<script>window.inlineRan = true;</script>"
      "<script type='module' src='app.js'></script></head>"
      "<body style='background:#123'><div data-shell-drag-region style='height:40px'>drag</div></body></html>";
  // Leaves each outcome in a window property for the tests to poll. The import makes the echoed 42
  // depend on a second asset being served as well.
  c.assets["/app.js"] =
      "import { answer } from './part.js';\n"
      "const shell = window.__TEST_SHELL__;\n"
      "window.os = shell.os;\n"
      "shell.invoke('echo', { n: answer, s: 'ü' }).then((v) => { window.echoed = JSON.stringify(v); });\n"
      "shell.invoke('nope').catch((e) => { window.refused = typeof e + ':' + e; });\n"
      "shell.listen('ping', (p) => { window.pinged = JSON.stringify(p); }).then((off) => { window.unlisten = off; });\n"
      "fetch('https://example.invalid/').then(() => { window.reached = 'yes'; }, () => { window.reached = 'no'; });\n";
  c.assets["/part.js"] = "export const answer = 42;\n";
  return c;
}

// Gives each test a fresh home folder, app and window. A fatal failure in SetUp skips the test
// body, but TearDown still runs.
class PageApiGtk : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place. HOME points to the new folder
    // before the app is built.
    char tmpl[] = "/tmp/page-api-gtk-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    ::setenv("HOME", tmpl, 1);
    BuildOptions options;
    options.config = page_config();
    options.backend = Backend::gtk;
    auto made = build(std::move(options));
    ASSERT_TRUE(made.ok()) << made.error();
    app_ = *made;
    // Returning false means the command is unknown, which the page sees as a rejected promise;
    // "echo" sends its arguments straight back.
    app_->set_command_handler([](CommandCall& call) {
      if (call.name != "echo") return false;
      call.reply->resolve(call.args);
      return true;
    });
    WindowOptions w;
    w.label = "main";
    w.title = "Page API";
    w.url = "qbapp://localhost/index.html";
    w.inner_size = {1180, 720};
    w.min_inner_size = Size{940, 620};
    w.background_rgba = 0x05060aff;
    auto window = app_->create_window(w);
    ASSERT_TRUE(window.ok()) << window.error();
    window_ = *window;
    view_ = gtk::native_web_view(*window_);
    // The geometry and dialog tests need a window that is really on the screen, so the setup ends
    // only once it is mapped.
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(gtk::native_window(*window_)); }));
  }
  void TearDown() override {
    // The window goes before the app that made it. view_ is a plain pointer taken from the window
    // and must not be used after this.
    window_.reset();
    app_.reset();
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  std::filesystem::path home_;
  std::shared_ptr<App> app_;
  std::shared_ptr<Window> window_;
  WebKitWebView* view_ = nullptr;
};

TEST_F(PageApiGtk, TheOwnPageCallsHearsAndKeepsToItsPolicy) {
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(gtk::native_window(*window_))), "Page API");
  EXPECT_EQ(wait_value(view_, "window.echoed"), R"({"n":42,"s":"ü"})");
  EXPECT_EQ(wait_value(view_, "window.refused"), "string:Command nope not found");
  EXPECT_EQ(page_value(view_, "window.os"), "macos");
  EXPECT_EQ(page_value(view_, "typeof window.inlineRan"), "undefined");  // the policy held
  EXPECT_EQ(wait_value(view_, "window.reached"), "no");                 // no network of its own
  // The unlisten function arrives when listen's promise resolves. Emitting before that could lose
  // the event, because the listener might not be registered yet.
  wait_value(view_, "window.unlisten");

  // A closing script tag, both kinds of quotes and U+2028 would break a payload pasted unescaped
  // into script text.
  app_->emit("ping", json{{"x", 1}, {"text", "</script>'\"\u2028"}});
  // The keys come back in sorted order, "text" before "x", because the JSON library's objects are
  // ordered by key.
  EXPECT_EQ(wait_value(view_, "window.pinged"), "{\"text\":\"</script>'\\\"\u2028\",\"x\":1}");
  // An unlistened event reaches nobody.
  page_value(view_, "(window.unlisten(), window.pinged = null)");
  app_->emit("ping", json{{"x", 2}});
  // There is no sign to wait for when nothing should happen, so the loop simply runs for a while.
  pump_for(200);
  EXPECT_EQ(page_value(view_, "window.pinged"), "null");
}

TEST_F(PageApiGtk, TheOpenDialogIsAnsweredByWhatTheUserPicks) {
  wait_value(view_, "window.echoed");
  const std::string folder = (home_ / "picked").string();
  std::filesystem::create_directories(folder);
  // The closing ", 0" makes the expression's value a plain number instead of the promise, whose
  // result is picked up later from window.picked.
  page_value(view_,
             "(window.__TEST_SHELL__.dialog.open({ directory: true, title: 'Pick a folder', defaultPath: '" + folder +
                 "' }).then((p) => { window.picked = JSON.stringify(p); }), 0)");
  ASSERT_TRUE(pump_until([] { return file_chooser() != nullptr; }));
  GtkWidget* dialog = file_chooser();
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Pick a folder");
  // Nothing is clicked: accepting picks the default folder, so the chooser first gets time to
  // settle on it.
  pump_for(200);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  EXPECT_EQ(wait_value(view_, "window.picked"), "\"" + folder + "\"");

  page_value(view_, "(window.__TEST_SHELL__.dialog.open({}).then((p) => { window.cancelled = 'got ' + JSON.stringify(p); }), 0)");
  ASSERT_TRUE(pump_until([] { return file_chooser() != nullptr; }));
  gtk_dialog_response(GTK_DIALOG(file_chooser()), GTK_RESPONSE_CANCEL);
  // Cancelling resolves with null instead of rejecting. The "got " prefix keeps wait_value from
  // taking that null for a missing answer.
  EXPECT_EQ(wait_value(view_, "window.cancelled"), "got null");
}

TEST_F(PageApiGtk, APageFromElsewhereGetsNoObjectAndIsNotHeard) {
  wait_value(view_, "window.echoed");
  ASSERT_TRUE(window_->load_url("data:text/html,<title>elsewhere</title><p>elsewhere</p>").ok());
  // The title shows that the new page has replaced the old one; a question asked earlier could
  // still be answered by the app's page.
  ASSERT_TRUE(pump_until([&] {
    const char* t = webkit_web_view_get_title(view_);
    return t && std::string(t) == "elsewhere";
  }));
  EXPECT_EQ(page_value(view_, "typeof window.__TEST_SHELL__"), "undefined");
  // Without the object, the page posts to the raw WebKit handler that is still there. The command
  // is one the app would answer for its own page, so the refusal comes from where the page was
  // loaded.
  page_value(view_,
             "(window.webkit.messageHandlers.qbShell.postMessage(JSON.stringify({ cmd: 'echo', args: {} }))"
             ".then((v) => { window.heard = 'answered ' + v; }, (e) => { window.heard = 'refused'; }), 0)");
  EXPECT_EQ(wait_value(view_, "window.heard"), "refused");
}

// What the window system shows: the outer frame's size and position.
struct Shown {
  int x, y, width, height;
};
Shown shown(Window& window) {
  Shown s{};
  GtkWindow* w = GTK_WINDOW(gtk::native_window(window));
  gtk_window_get_position(w, &s.x, &s.y);
  gtk_window_get_size(w, &s.width, &s.height);
  return s;
}

TEST_F(PageApiGtk, MiniGeometryPinsTheSizeKeepsOnTopAndMovesToTheCorner) {
  // The minimum of 940 x 620 goes first, as it would forbid the 400 x 104 set below.
  ASSERT_TRUE(window_->set_min_size(std::nullopt).ok());
  ASSERT_TRUE(window_->set_resizable(false).ok());
  ASSERT_TRUE(window_->set_size({400, 104}).ok());
  ASSERT_TRUE(window_->set_always_on_top(true).ok());
  auto monitor = window_->current_monitor();
  ASSERT_TRUE(monitor.ok()) << monitor.error();
  ASSERT_TRUE(monitor->has_value());
  EXPECT_EQ((*monitor)->width, 1280);  // the xvfb screen
  EXPECT_EQ((*monitor)->height, 1024);
  // An 18 pixel margin from the right and bottom edges: x = 1280 - 400 - 18 = 862 and y = 1024 -
  // 104 - 18 = 902.
  const PhysicalPosition corner{1280 - 400 - 18, 1024 - 104 - 18};
  ASSERT_TRUE(window_->set_position(corner).ok());
  // The window system applies size and position in its own time, so the test polls for all four
  // numbers together.
  ASSERT_TRUE(pump_until([&] {
    auto s = shown(*window_);
    return s.width == 400 && s.height == 104 && s.x == corner.x && s.y == corner.y;
  })) << shown(*window_).width << "x" << shown(*window_).height << " at " << shown(*window_).x << ","
      << shown(*window_).y;
  // The user cannot resize it: the hints pin it.
  gtk_window_resize(GTK_WINDOW(gtk::native_window(*window_)), 900, 700);
  pump_for(300);
  EXPECT_EQ(shown(*window_).width, 400);

  // Undoes mini mode: the window must be resizable again and have its minimum back before the
  // large size and the centring are checked.
  ASSERT_TRUE(window_->set_always_on_top(false).ok());
  ASSERT_TRUE(window_->set_resizable(true).ok());
  ASSERT_TRUE(window_->set_min_size(Size{940, 620}).ok());
  ASSERT_TRUE(window_->set_size({1180, 720}).ok());
  ASSERT_TRUE(window_->center().ok());
  ASSERT_TRUE(pump_until([&] {
    // Centred means x = (1280 - 1180) / 2 = 50 and y = (1024 - 720) / 2 = 152.
    auto s = shown(*window_);
    return s.width == 1180 && s.height == 720 && s.x == (1280 - 1180) / 2 && s.y == (1024 - 720) / 2;
  })) << shown(*window_).width << "x" << shown(*window_).height << " at " << shown(*window_).x << ","
      << shown(*window_).y;
  // Below the minimum it does not go.
  gtk_window_resize(GTK_WINDOW(gtk::native_window(*window_)), 300, 200);
  pump_for(300);
  EXPECT_GE(shown(*window_).width, 940);
  EXPECT_GE(shown(*window_).height, 620);
}

}  // namespace
}  // namespace platform::shell
