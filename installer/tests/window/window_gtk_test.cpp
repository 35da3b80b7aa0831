// The installer's window program in a real window (xvfb-run): the window "main" with its title,
// size and minimum, a page of compiled-in assets that calls a command and hears the engine's
// events, and a close that cancels every download and ends the program.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <thread>

#include "installer/src/window/window_app.h"
#include "installer/src/manifest/embedded_manifest.h"
#include "installer/tests/support/local_env.h"
#include "platform/shell/gtk/gtk_shell.h"
#include "tests/support/temp_dir.h"
#include "tests/support/webkit_page.h"

namespace installer {
namespace {

// The page expression as text; "undefined" also when the page gives no answer.
std::string page_value(WebKitWebView* view, const std::string& expression) {
  return testsupport::page_value(view, expression).value_or("undefined");
}

// Pumps the main loop until the page expression is set (neither undefined nor null).
std::string wait_value(WebKitWebView* view, const std::string& expression, int seconds = 90) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::string v;
  while (std::chrono::steady_clock::now() < deadline) {
    v = page_value(view, expression);
    if (v != "undefined" && v != "null") return v;
    for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return v;
}

TEST(InstallerWindowGtk, OpensAnswersTellsAndCancelsDownloadsOnClose) {
  testsupport::TempDir root{"qb-window-gtk"};
  ::setenv("HOME", root.path().c_str(), 1);
  installertest::LocalEnv env;
  env.vars = {{"CORVANTIS_SANDBOX", (root.path() / "sb").string()},
              {"CORVANTIS_OFFLINE", ""},
              {"CORVANTIS_PAYLOAD_DIR", (root.path() / "payload").string()}};

  WindowProgramOptions o;
  o.backend = platform::shell::Backend::gtk;
  o.env = &env;
  o.runtime = {.workers = 2, .blocking_threads = 4, .clock = nullptr};  // real time: the tick task emits on its own
  o.assets = PageAssets{
      {"/index.html", "<!doctype html><html><head><script type='module' src='page.js'></script></head><body></body></html>"},
      {"/page.js",
       "const shell = window.__CORVANTIS_SHELL__;\n"
       "shell.listen('engine:tick', (s) => { window.tick = JSON.stringify(s.committed); });\n"
       "shell.invoke('snapshot').then((s) => { window.snap = s.comps.length; }, (e) => { window.snap = 'failed ' + e; });\n"}};
  auto built = WindowProgram::build(load_embedded_manifest(), "Quellbrook Setup", std::move(o));
  ASSERT_TRUE(built.ok()) << built.error();
  auto program = std::move(*built);
  auto window = program->app().window("main");
  ASSERT_TRUE(window);
  GtkWidget* native = platform::shell::gtk::native_window(*window);
  WebKitWebView* view = platform::shell::gtk::native_web_view(*window);

  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(native)), "Quellbrook Setup");
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view)), "qbapp://localhost/index.html");
  int w = 0, h = 0;
  gtk_window_get_default_size(GTK_WINDOW(native), &w, &h);
  EXPECT_EQ(w, 1180);
  EXPECT_EQ(h, 720);

  EXPECT_EQ(wait_value(view, "window.snap"), std::to_string(load_embedded_manifest().components.size()));
  EXPECT_EQ(wait_value(view, "window.tick"), "false");

  // Mini mode from the page: the strip in the corner of the 1280 x 1024 screen, and back.
  auto shown = [native] {
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(GTK_WINDOW(native), &x, &y);
    gtk_window_get_size(GTK_WINDOW(native), &w, &h);
    return std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" + std::to_string(y);
  };
  auto settle = [&](const std::string& want) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // against a hang only
    while (shown() != want && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
    return shown();
  };
  page_value(view, "(window.__CORVANTIS_SHELL__.invoke('set_mini', { on: true }).then((v) => { window.mini = 'on ' + v; }), 0)");
  EXPECT_EQ(wait_value(view, "window.mini"), "on null");
  EXPECT_EQ(settle("400x104+862+902"), "400x104+862+902");
  EXPECT_TRUE(gtk_window_get_resizable(GTK_WINDOW(native)));  // pinned by hints, not by GTK's own switch
  page_value(view, "(window.__CORVANTIS_SHELL__.invoke('set_mini', { on: false }).then((v) => { window.full = 'off ' + v; }), 0)");
  EXPECT_EQ(wait_value(view, "window.full"), "off null");
  EXPECT_EQ(settle("1180x720+50+152"), "1180x720+50+152");

  // A download under way, as commit would have started it.
  auto engine = program->engine();
  ASSERT_TRUE(engine);
  auto job = std::make_shared<FetchJob>("runtime", Artifact{}, ArtifactSource{}, false, 0);
  engine->jobs.with([&](auto& jobs) { jobs["runtime/r.bin"] = job; });

  // The user closes the window: the loop ends with it.
  program->app().post([native] { gtk_window_close(GTK_WINDOW(native)); });
  EXPECT_EQ(program->run(), 0);
  EXPECT_TRUE(job->counters->cancel.load());
  EXPECT_TRUE(window->closed());
}

}  // namespace
}  // namespace installer
