// Mini mode in the installer's real window under a real window manager (openbox on xvfb-run's
// display, with a task bar along the bottom): the strip, frame included, lies inside the work
// area 18 px in from its right and bottom edges with a 400 x 104 page, and leaving it gives back
// the framed, resizable 1180 x 720 window in the middle. A screenshot of the screen with the strip
// is left in the working folder (installer_window_mini.png).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string>

#include "installer/src/manifest/embedded_manifest.h"
#include "installer/src/window/window_app.h"
#include "installer/tests/support/local_env.h"
#include "platform/shell/gtk/gtk_shell.h"
#include "tests/support/temp_dir.h"
#include "tests/support/webkit_page.h"
#include "tests/support/window_manager.h"

namespace installer {
namespace {

using testsupport::ScreenRect;
using testsupport::SizeLimits;

constexpr int kTaskBar = 40;
constexpr int kMargin = 18;

std::string page_value(WebKitWebView* view, const std::string& expression) {
  return testsupport::page_value(view, expression).value_or("undefined");
}

// The page's own size in CSS pixels, once it reads `want` (the web process hears of a resize
// after the window has it).
std::string page_size(WebKitWebView* view, const std::string& want) {
  std::string size;
  testsupport::pump_until([&] { return (size = page_value(view, "innerWidth + 'x' + innerHeight")) == want; });
  return size;
}

std::string text(const std::optional<ScreenRect>& r) {
  if (!r) return "none";
  return std::to_string(r->width) + "x" + std::to_string(r->height) + "+" + std::to_string(r->x) + "+" +
         std::to_string(r->y);
}

// Calls set_mini from the page and waits for its answer.
std::string set_mini(WebKitWebView* view, bool on) {
  const std::string arg = on ? "true" : "false";
  page_value(view, "(window.miniAnswer = undefined, window.__CORVANTIS_SHELL__.invoke('set_mini', { on: " + arg +
                       " }).then((v) => { window.miniAnswer = 'answered ' + v; }, (e) => { window.miniAnswer = "
                       "'failed ' + e; }), 0)");
  std::string answer;
  testsupport::pump_until([&] { return (answer = page_value(view, "window.miniAnswer")) != "undefined"; });
  return answer;
}

// Pixels of `area` on the screen with a light channel: text, once the page has drawn it.
int light_pixels(const ScreenRect& area) {
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), area.x, area.y, area.width, area.height);
  if (!shot) return 0;
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const int channels = gdk_pixbuf_get_n_channels(shot);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  int light = 0;
  for (int y = 0; y < area.height; ++y) {
    for (int x = 0; x < area.width; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      if (p[0] > 0xa0 || p[1] > 0xa0 || p[2] > 0xa0) ++light;
    }
  }
  g_object_unref(shot);
  return light;
}

void screenshot(const char* path) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  ASSERT_NE(shot, nullptr);
  EXPECT_TRUE(gdk_pixbuf_save(shot, path, "png", nullptr, nullptr));
  g_object_unref(shot);
}

TEST(InstallerMiniUnderAWindowManager, TheWholeStripLiesInTheWorkAreaAndLeavingGivesTheWindowBack) {
  testsupport::WindowManager wm;
  ASSERT_TRUE(wm.running()) << "openbox did not start";
  ASSERT_TRUE(wm.reserve_bottom(kTaskBar));
  const auto area = wm.work_area();
  ASSERT_TRUE(area);

  testsupport::TempDir root{"qb-window-mini"};
  ::setenv("HOME", root.path().c_str(), 1);
  installertest::LocalEnv env;
  env.vars = {{"CORVANTIS_SANDBOX", (root.path() / "sb").string()},
              {"CORVANTIS_OFFLINE", ""},
              {"CORVANTIS_PAYLOAD_DIR", (root.path() / "payload").string()}};
  WindowProgramOptions o;
  o.backend = platform::shell::Backend::gtk;
  o.env = &env;
  o.runtime = {.workers = 2, .blocking_threads = 4, .clock = nullptr};
  auto built = WindowProgram::build(load_embedded_manifest(), "Quellbrook Setup", std::move(o));
  ASSERT_TRUE(built.ok()) << built.error();
  auto program = std::move(*built);
  auto window = program->app().window("main");
  WebKitWebView* view = platform::shell::gtk::native_web_view(*window);
  std::optional<unsigned long> listed;
  ASSERT_TRUE(testsupport::pump_until([&] { return (listed = wm.client_titled("Quellbrook Setup")).has_value(); }));
  const unsigned long xid = *listed;

  ASSERT_TRUE(testsupport::pump_until([&] {
    auto frame = wm.outer_frame(xid);
    auto client = wm.client_rect(xid);
    return frame && client && frame->height > client->height;  // framed by the manager
  }));
  ASSERT_TRUE(testsupport::pump_until([&] {
    return page_value(view, "document.readyState === 'complete' && !!window.__CORVANTIS_SHELL__") == "true";
  }));

  // Into mini mode, with the page's strip showing, as the page does after the launch.
  page_value(view, "document.body.classList.add('mini')");
  ASSERT_EQ(set_mini(view, true), "answered null");
  const ScreenRect corner{area->right() - kMargin, area->bottom() - kMargin, 0, 0};
  testsupport::pump_until([&] {
    auto frame = wm.outer_frame(xid);
    auto client = wm.client_rect(xid);
    return frame && client && client->width == 400 && client->height == 104 && frame->right() == corner.x &&
           frame->bottom() == corner.y;
  });
  const auto frame = wm.outer_frame(xid);
  const auto client = wm.client_rect(xid);
  ASSERT_TRUE(frame && client);
  EXPECT_TRUE(area->contains(*frame)) << text(frame) << " in " << text(area);
  EXPECT_EQ(frame->right(), corner.x) << text(frame);
  EXPECT_EQ(frame->bottom(), corner.y) << text(frame);
  EXPECT_EQ(client->width, 400);
  EXPECT_EQ(client->height, 104);
  // No title bar: whatever the manager keeps is the same all round.
  EXPECT_EQ(frame->height - client->height, frame->width - client->width) << text(frame) << " around " << text(client);
  EXPECT_EQ(page_size(view, "400x104"), "400x104");
  EXPECT_TRUE(wm.has_state(xid, "_NET_WM_STATE_ABOVE"));
  EXPECT_EQ(wm.size_limits(xid), (SizeLimits{400, 104, 400, 104}));
  // The picture once the strip's lines are drawn (the stars of the backdrop alone are a few dots).
  testsupport::pump_until([&] { return light_pixels(*frame) > 200; }, 20);
  screenshot("installer_window_mini.png");

  // Back to the full window: framed again, in the middle of the work area, resizable down to
  // 940 x 620, no longer above the others.
  page_value(view, "document.body.classList.remove('mini')");
  ASSERT_EQ(set_mini(view, false), "answered null");
  testsupport::pump_until([&] {
    auto f = wm.outer_frame(xid);
    auto c = wm.client_rect(xid);
    return f && c && c->width == 1180 && c->height == 720 && f->height - c->height > f->width - c->width;
  });
  const auto full = wm.client_rect(xid);
  const auto full_frame = wm.outer_frame(xid);
  ASSERT_TRUE(full && full_frame);
  EXPECT_EQ(full->width, 1180);
  EXPECT_EQ(full->height, 720);
  EXPECT_GT(full_frame->height - full->height, full_frame->width - full->width) << "no title bar: " << text(full_frame);
  EXPECT_TRUE(area->contains(*full_frame)) << text(full_frame) << " in " << text(area);
  // Centred as far as the frame lets the window be: the title bar may push it down by its height.
  const int title = full->y - full_frame->y;
  EXPECT_LE(std::abs((full_frame->x + full_frame->right()) - (area->x + area->right())), 2) << text(full_frame);
  EXPECT_LE(std::abs((full->y + full->bottom()) - (area->y + area->bottom())), 2 * title) << text(full_frame);
  EXPECT_EQ(page_size(view, "1180x720"), "1180x720");
  EXPECT_FALSE(wm.has_state(xid, "_NET_WM_STATE_ABOVE"));
  EXPECT_EQ(wm.size_limits(xid), (SizeLimits{940, 620, 0, 0}));

  program->app().exit(0);
  EXPECT_EQ(program->run(), 0);
}

}  // namespace
}  // namespace installer
