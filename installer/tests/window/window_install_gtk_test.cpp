// The whole install in the installer's real window (xvfb-run), in WebKit's default (compositing)
// mode: the compiled-in page drives the real engine in a sandbox folder. A loopback feed serves
// the live manifest and a stand-in disk image of this build's app; the stand-in tools install it.
// The page auto-commits (CORVANTIS_AUTOPLAY).
// - Once the install runs, the page's web process is killed as a crash would end it, and the
//   reloaded page shows the running install (no second commit) through to the done screen.
// - Under a window manager, with a background component whose download fails, the done screen,
//   its status chip and the window's title say so, the failure's message whole.
// Each test runs in a process of its own (CTest picks it with --gtest_filter). Screenshots of the
// screen are left in the working folder (installer_window_done.png, installer_window_failed.png).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "base/crypto/sha256.h"
#include "base/http/server.h"
#include "base/proc/process.h"
#include "installer/src/window/window_app.h"
#include "installer/src/manifest/embedded_manifest.h"
#include "installer/src/manifest/manifest_writer.h"
#include "platform/shell/gtk/gtk_shell.h"
#include "platform/tools/stand_ins.h"
#include "tests/support/temp_dir.h"
#include "tests/support/web_process.h"
#include "tests/support/webkit_page.h"
#include "tests/support/window_manager.h"

namespace installer {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The page expression as text; "undefined" also when the page gives no answer.
std::string page_value(WebKitWebView* view, const std::string& expression) {
  return testsupport::page_value(view, expression).value_or("undefined");
}

// Pumps the main loop until the page expression reads `want` (or the bound passes); its last text.
std::string wait_for(WebKitWebView* view, const std::string& expression, const std::string& want, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::string v;
  while (std::chrono::steady_clock::now() < deadline) {
    v = page_value(view, expression);
    if (v == want) return v;
    const auto pause = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (std::chrono::steady_clock::now() < pause) g_main_context_iteration(nullptr, FALSE);
  }
  return v;
}

// Serves files by path on 127.0.0.1 from a request thread of its own. A held file's GET waits,
// unanswered, until the test releases it.
class Feed {
 public:
  Feed() {
    auto bound = base::http::Server::bind("127.0.0.1", 0);
    if (!bound) std::abort();
    server_ = *bound;
    thread_ = std::thread([this] {
      for (;;) {
        auto next = server_->recv();
        if (!next) return;
        auto& r = **next;
        if (files_.find(r.target()) == files_.end()) {
          r.respond(base::http::Response::bytes(404, "no such file"));
          continue;
        }
        std::lock_guard lock(mu_);
        if (held_.count(r.target()) && r.method() == "GET") {
          waiting_.push_back(std::move(*next));
          continue;
        }
        answer(r);
      }
    });
  }
  ~Feed() {
    server_->shutdown();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_->port()) + "/feed/"; }
  // Before the first request only.
  std::map<std::string, std::string> files_;
  void hold(const std::string& target) {
    std::lock_guard lock(mu_);
    held_.insert(target);
  }
  void release(const std::string& target) {
    std::lock_guard lock(mu_);
    held_.erase(target);
    for (auto& r : waiting_) {
      if (r && r->target() == target) answer(*std::exchange(r, nullptr));
    }
  }

 private:
  void answer(base::http::Request& r) {
    auto reply = base::http::Response::bytes(200, files_.at(r.target()));
    reply.add_header("Content-Type", "application/octet-stream");
    r.respond(std::move(reply));
  }

  std::shared_ptr<base::http::Server> server_;
  std::thread thread_;
  std::mutex mu_;
  std::set<std::string> held_;
  std::vector<std::unique_ptr<base::http::Request>> waiting_;
};

// A DRM render node this process may open (a GPU the web engine could draw with).
bool render_node_available() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().rfind("renderD", 0) == 0 && ::access(entry.path().c_str(), R_OK | W_OK) == 0) {
      return true;
    }
  }
  return false;
}

void screenshot(const fs::path& path) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot =
      gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  ASSERT_NE(shot, nullptr);
  EXPECT_TRUE(gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr));
  g_object_unref(shot);
}

// A sandbox with the stand-in tools first on PATH, and a feed serving this build's app as the
// live manifest's disk image; start() opens the window program over the compiled-in manifest.
class InstallerWindowInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path tools = root.path() / "tools";
    ASSERT_TRUE(platform::tools::prepare_stand_in_dir(tools, QB_STAND_INS_EXE).ok());
    const char* path = std::getenv("PATH");
    ::setenv("PATH", platform::tools::path_with_stand_ins(path ? path : "", tools.string()).c_str(), 1);

    // The disk image of this build's app, as the feed offers it.
    fs::create_directories(root.path() / "image-src" / kBundle);
    fs::copy(QB_BUNDLE_DIR, root.path() / "image-src" / kBundle, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const std::string image = (root.path() / "app.dmg").string();
    auto made = base::run_and_wait({"hdiutil", "create", "-srcfolder", (root.path() / "image-src").string(), image});
    ASSERT_TRUE(made.ok() && made->status == 0) << (made.ok() ? made->err : made.error());
    std::ifstream in(image, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    live = load_embedded_manifest();
    live.release = "test-live-1";
    Artifact& app = live.components.at(0).artifacts.at(0);
    app.size = bytes.size();
    app.sha256 = base::crypto::sha256_hex(bytes);
    feed.files_["/feed/M1+/" + app.file] = bytes;

    ::setenv("HOME", (root.path() / "home").c_str(), 1);
    ::setenv("CORVANTIS_SANDBOX", sandbox.c_str(), 1);
    ::setenv("CORVANTIS_INSTALLERS_URL", feed.base().c_str(), 1);
    ::setenv("CORVANTIS_AUTOPLAY", "1", 1);
    ::setenv("CORVANTIS_PAYLOAD_DIR", (root.path() / "payload").c_str(), 1);
    ::setenv("TMPDIR", (root.path() / "tmp").c_str(), 1);
    fs::create_directories(root.path() / "tmp");
  }

  // Serves `live` as the live manifest and opens the window; the page in it.
  WebKitWebView* start() {
    feed.files_["/feed/M1+/manifest.json"] = manifest_to_json(live).dump();
    WindowProgramOptions o;
    o.backend = platform::shell::Backend::gtk;
    auto built = WindowProgram::build(load_embedded_manifest(), "Quellbrook Setup", std::move(o));
    EXPECT_TRUE(built.ok()) << built.error();
    if (!built.ok()) return nullptr;
    program = std::move(*built);
    WebKitWebView* view = platform::shell::gtk::native_web_view(*program->app().window("main"));
    // The mode users get: on a display without a GPU render node (this virtual one) the page draws
    // without compositing, which Mesa's software renderer handled badly.
    if (!render_node_available()) {
      EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(view)),
                WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    return view;
  }
  void TearDown() override {
    if (!program) return;
    program->app().exit(0);
    program->run();
  }

  // A background "Voice pack" in the live manifest, vouched for as 4096 bytes of 'v'; the feed
  // serves `served` for it. Its artifact.
  Artifact add_voice_pack(const std::string& served) {
    Component voices;
    voices.id = "voices";
    voices.name = "Voice pack";
    voices.kind = "models";
    voices.background = true;
    Artifact pack;
    pack.file = "voices.bin";
    pack.method = "store";
    pack.size = 4096;
    pack.sha256 = base::crypto::sha256_hex(std::string(4096, 'v'));
    voices.artifacts = {pack};
    live.components.push_back(voices);
    feed.files_["/feed/M1+/voices.bin"] = served;
    return pack;
  }

  static constexpr const char* kBundle = "Quellbrook M1-M4.app";
  testsupport::TempDir root{"qb-window-install"};
  const fs::path sandbox = root.path() / "sandbox";
  Feed feed;
  Manifest live;
  std::unique_ptr<WindowProgram> program;
};

TEST_F(InstallerWindowInstall, ThePageInstallsTheAppThroughToTheDoneScreen) {
  WebKitWebView* view = start();
  ASSERT_NE(view, nullptr);

  // The install has started: the page's web process ends. The window reloads the page, which
  // boots against the same engine and shows the install where it stands.
  const std::string installing = "document.body.classList.contains('installing')";
  ASSERT_EQ(wait_for(view, installing, "true", 120), "true") << page_value(view, "document.body.innerText");
  ASSERT_EQ(page_value(view, "window.before_the_crash = true"), "true");
  const auto web = testsupport::web_processes_of(::getpid());
  ASSERT_FALSE(web.empty());
  for (int pid : web) ::kill(pid, SIGKILL);
  EXPECT_EQ(wait_for(view, "String(window.before_the_crash) + ' ' + " + installing, "undefined true", 60),
            "undefined true");

  const std::string on = "document.getElementById('done').classList.contains('on')";
  EXPECT_EQ(wait_for(view, on, "true", 240), "true") << page_value(view, "document.body.innerText");
  screenshot("installer_window_done.png");
  EXPECT_TRUE(fs::exists(sandbox / "home" / "Applications" / kBundle / "Contents" / "MacOS" / "quellbrook-z1u4"));
  EXPECT_EQ(page_value(view, "document.getElementById('startup-error').hidden"), "true");
  EXPECT_EQ(page_value(view, "document.getElementById('done-eyebrow').textContent"), "All lanes online");
  // One commit: the reloaded page resumed the install instead of committing again (a second
  // commit is refused and would have left the page on the loadout, never reaching the done screen).
  EXPECT_TRUE(program->engine()->committed.load());
}

// A background component whose download cannot be used (the feed's file is not the one the
// manifest vouches for): the app is installed, the done screen says what failed and why.
TEST_F(InstallerWindowInstall, AFailedBackgroundComponentEndsOnADoneScreenThatSaysSo) {
  testsupport::WindowManager wm;
  ASSERT_TRUE(wm.running()) << "openbox did not start";
  const Artifact pack = add_voice_pack(std::string(4096, 'x'));
  WebKitWebView* view = start();
  ASSERT_NE(view, nullptr);

  const std::string on = "document.getElementById('done').classList.contains('on')";
  ASSERT_EQ(wait_for(view, on, "true", 240), "true") << page_value(view, "document.body.innerText");
  testsupport::pump_for(1500);  // the screen's texts rise into place
  screenshot("installer_window_failed.png");
  EXPECT_TRUE(fs::exists(sandbox / "home" / "Applications" / kBundle / "Contents" / "MacOS" / "quellbrook-z1u4"));
  const auto text_of = [&](const std::string& id) {
    return page_value(view, "document.getElementById('" + id + "').textContent.trim()");
  };
  EXPECT_EQ(text_of("done-eyebrow"), "Finished with errors");
  EXPECT_EQ(text_of("status-text"), "1 failed");
  EXPECT_EQ(text_of("done-fine"), "Voice pack failed — run setup again to retry; everything else is kept.");
  const std::string failure = text_of("done-failed");
  EXPECT_TRUE(failure.starts_with("Voice pack")) << failure;
  EXPECT_NE(failure.find("voices.bin: checksum mismatch for voices.bin (expected " + *pack.sha256 + ", got "),
            std::string::npos)
      << failure;
  // The app is in place: its launch stays the main action.
  EXPECT_EQ(page_value(view, "document.getElementById('done-launch').hidden"), "false");
  EXPECT_EQ(text_of("done-headline"), "One part didn't install.Quellbrook itself is in place.");
  EXPECT_TRUE(testsupport::pump_until(
      [&] { return wm.client_titled("Quellbrook Setup — finished with errors").has_value(); }, 20));
}

// A key typed and not sealed, the app opened from the ready card (the window becomes the strip),
// another window takes the focus; when the background part finishes, the full window comes back
// for the key, in front of that window and with the keyboard focus.
TEST_F(InstallerWindowInstall, TheWindowComesBackInFrontWithTheFocusForAKeyTypedAndNotSealed) {
  testsupport::WindowManager wm;
  ASSERT_TRUE(wm.running()) << "openbox did not start";
  add_voice_pack(std::string(4096, 'v'));
  feed.hold("/feed/M1+/voices.bin");
  // What the launch opens: a stand-in bundle whose program ends at once (this test's own window
  // plays the opened app).
  live.launch.macos_paths = {"{home}/Applications/Stand-in.app"};
  const fs::path program = sandbox / "home/Applications/Stand-in.app/Contents/MacOS/stand-in";
  fs::create_directories(program.parent_path());
  std::ofstream(program) << "#!/bin/sh\nexit 0\n";
  fs::permissions(program, fs::perms::owner_all);
  WebKitWebView* view = start();
  ASSERT_NE(view, nullptr);
  std::optional<unsigned long> setup;
  ASSERT_TRUE(testsupport::pump_until([&] { return (setup = wm.client_titled("Quellbrook Setup")).has_value(); }, 30));

  ASSERT_EQ(wait_for(view, "document.body.classList.contains('installing')", "true", 120), "true");
  EXPECT_EQ(page_value(view, "(() => { const i = document.querySelector('input[data-provider=\"openai\"]'); "
                             "i.value = 'sk-typed'; i.dispatchEvent(new Event('input')); return 'typed'; })()"),
            "typed");
  ASSERT_EQ(wait_for(view, "!document.getElementById('ready').hidden", "true", 120), "true")
      << page_value(view, "document.body.innerText");
  page_value(view, "document.getElementById('ready-launch').click(), 0");
  ASSERT_EQ(wait_for(view, "document.body.classList.contains('mini')", "true", 30), "true");
  ASSERT_TRUE(testsupport::pump_until([&] {
    auto client = wm.client_rect(*setup);
    return client && client->width == 400 && client->height == 104;
  }, 30));

  // The app's window, as the user works in it.
  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(other), "The opened app");
  gtk_window_set_default_size(GTK_WINDOW(other), 900, 700);
  gtk_widget_show_all(other);
  std::optional<unsigned long> app;
  ASSERT_TRUE(testsupport::pump_until([&] { return (app = wm.client_titled("The opened app")).has_value(); }, 30));
  ASSERT_TRUE(wm.activate(*app));
  ASSERT_TRUE(testsupport::pump_until([&] { return wm.has_focus(*app); }, 30));

  feed.release("/feed/M1+/voices.bin");
  const bool back = testsupport::pump_until([&] {
    auto client = wm.client_rect(*setup);
    return client && client->width == 1180 && client->height == 720 && wm.has_focus(*setup);
  }, 60);
  testsupport::pump_for(1000);
  screenshot("installer_window_held.png");
  EXPECT_TRUE(back) << "the full window did not come back with the focus";
  EXPECT_EQ(wm.active_window(), setup);
  const auto order = wm.stacking_order();
  const auto at = [&](unsigned long w) { return std::find(order.begin(), order.end(), w) - order.begin(); };
  EXPECT_GT(at(*setup), at(*app)) << "in front of the app's window";
  EXPECT_EQ(page_value(view, "document.querySelector('input[data-provider=\"openai\"]').value"), "sk-typed");
  EXPECT_EQ(page_value(view, "document.getElementById('install').classList.contains('on')"), "true");
  gtk_widget_destroy(other);
}

}  // namespace
}  // namespace installer
