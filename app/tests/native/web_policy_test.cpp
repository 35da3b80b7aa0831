// The main window's navigation policy, new windows, downloads and the cockpit loader.
#include "app/src/native/web_policy.h"

#include <gtest/gtest.h>

#include "app/tests/native/log_capture.h"
#include "app/tests/native/window_harness.h"

namespace app {
namespace {
using Lines = std::vector<std::string>;
constexpr std::uint16_t kPort = 47321;

struct Recorder {
  std::vector<std::string> opened;
  Opener opener() {
    return [this](const std::string& target) { opened.push_back(target); };
  }
};

TEST(Navigation, LoadsOnlyThePageOriginAndLocalSchemes) {
  struct Case {
    const char* url;
    bool allowed;
    bool opened;
  } cases[] = {
      {"http://127.0.0.1:47321/", true, false},
      {"http://127.0.0.1:47321/deep/path?q=1#frag", true, false},
      {"http://localhost:47321/", true, false},
      {"https://127.0.0.1:47321/", true, false},
      {"http://LOCALHOST:47321/", true, false},
      {"HTTP://127.0.0.1:47321/", true, false},
      {"data:text/html,<p>x</p>", true, false},
      {"blob:http://127.0.0.1:47321/0d4c", true, false},
      {"about:blank", true, false},
      {"ipc://localhost/cmd", true, false},
      {"qbapp://localhost/index.html", true, false},
      // The same host on another port or with none, other hosts: the browser gets them.
      {"http://127.0.0.1:8088/v1/models", false, true},
      {"http://127.0.0.1/", false, true},
      {"http://localhost:47322/", false, true},
      {"https://example.com/docs", false, true},
      {"http://[::1]:47321/", false, true},
      {"http://127.0.0.1.example.com:47321/", false, true},
      {"http://127.0.0.1:47321@evil.example/", false, true},
      {"http://evil.example\\@127.0.0.1:47321/", false, true},
      {"mailto:someone@example.com", false, true},
      // Refused and dropped: nothing else is handed to the desktop.
      {"file:///etc/passwd", false, false},
      {"ftp://example.com/file", false, false},
      {"javascript:alert(1)", false, false},
      {"Https://example.com/", false, false},
      {"not a url", false, false},
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    Recorder rec;
    EXPECT_EQ(on_navigation(kPort, c.url, rec.opener()), c.allowed) << c.url;
    EXPECT_EQ(rec.opened, c.opened ? std::vector<std::string>{c.url} : std::vector<std::string>{})
        << c.url;
    EXPECT_EQ(log.lines(), c.opened ? Lines{std::string("open externally: ") + c.url} : Lines{})
        << c.url;
  }
}

TEST(Navigation, LogsTheFirst200CharactersAndOpensTheWholeUrl) {
  testing::LogCapture log;
  Recorder rec;
  const std::string url = "https://example.com/" + std::string(300, 'a');
  EXPECT_FALSE(on_navigation(kPort, url, rec.opener()));
  EXPECT_EQ(rec.opened, std::vector<std::string>{url});
  EXPECT_EQ(log.lines(), Lines{"open externally: " + url.substr(0, 200)});
}

TEST(NewWindow, OpensExternallyWhatTheNavigationPolicyWould) {
  testing::LogCapture log;
  Recorder rec;
  on_new_window("https://example.com/pop", rec.opener());
  on_new_window("file:///tmp/x", rec.opener());
  on_new_window("http://127.0.0.1:47321/", rec.opener());  // even the own origin: no second window
  EXPECT_EQ(rec.opened, (std::vector<std::string>{"https://example.com/pop", "http://127.0.0.1:47321/"}));
}

TEST(Download, LogsTheOutcomeAndShowsTheFolderOfAFinishedFile) {
  using Kind = platform::shell::DownloadEvent::Kind;
  struct Case {
    platform::shell::DownloadEvent event;
    std::optional<std::string> line;
    std::vector<std::string> opened;
  } cases[] = {
      {{Kind::requested, "http://127.0.0.1:47321/f.bin", std::nullopt, false}, std::nullopt, {}},
      {{Kind::finished, "http://127.0.0.1:47321/f.bin", "/home/u/Downloads/f.bin", true},
       "download http://127.0.0.1:47321/f.bin \u2192 Some(\"/home/u/Downloads/f.bin\") (ok)",
       {"/home/u/Downloads"}},
      {{Kind::finished, "http://127.0.0.1:47321/f.bin", "/home/u/Downloads/f.bin", false},
       "download http://127.0.0.1:47321/f.bin \u2192 Some(\"/home/u/Downloads/f.bin\") (failed)", {}},
      {{Kind::finished, "blob:x", std::nullopt, true}, "download blob:x \u2192 None (ok)", {}},
      {{Kind::finished, "blob:x", "/d/a \"q\" \\b\n\x01\xff.txt", true},
       "download blob:x \u2192 Some(\"/d/a \\\"q\\\" \\\\b\\n\\u{1}\\xFF.txt\") (ok)", {"/d"}},
      {{Kind::finished, "https://e.com/" + std::string(200, 'x'), "/d/\u00e9.bin", true},
       "download https://e.com/" + std::string(106, 'x') + " \u2192 Some(\"/d/\u00e9.bin\") (ok)", {"/d"}},
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    Recorder rec;
    EXPECT_TRUE(on_download(c.event, rec.opener())) << c.event.url;
    EXPECT_EQ(log.lines(), c.line ? Lines{*c.line} : Lines{}) << c.event.url;
    EXPECT_EQ(rec.opened, c.opened) << c.event.url;
  }
}

TEST(DesktopOpener, HandsTheTargetToTheEnvsOpener) {
  platform::FakeEnv env;
  desktop_opener(env)("https://example.com/a");
  env.openers_work = false;
  desktop_opener(env)("mailto:x@example.com");  // a failure is ignored
  EXPECT_EQ(env.opened(), (Lines{"https://example.com/a", "mailto:x@example.com"}));
}

class CockpitLoader : public testing::WindowApp {};

TEST_F(CockpitLoader, RemovesInjectedScriptsAndLoadsTheCockpit) {
  build();
  const int code = run([&] {
    ASSERT_TRUE(app->post([this] { load_cockpit(*main_window(*app), "http://127.0.0.1:47321/"); }));
    ASSERT_TRUE(testing::eventually([&] { return main_record().url == "http://127.0.0.1:47321/"; }));
    EXPECT_TRUE(main_record().scripts_removed);
    // A URL the shell cannot load leaves the window where it is.
    ASSERT_TRUE(app->post([this] { load_cockpit(*main_window(*app), std::string("http://a\0b/", 11)); }));
    sync();
    EXPECT_EQ(main_record().url, "http://127.0.0.1:47321/");
    ASSERT_TRUE(app->request_terminate());
    ASSERT_TRUE(clock->wait_sleeps(1));
    clock->release();
  });
  EXPECT_EQ(code, 0);
  const std::string occlusion =
      "webkit: window occlusion detection off (page stays active behind other windows): false";
  Lines lines = log.lines();
  lines.pop_back();  // "exit"
  EXPECT_EQ(lines, (Lines{"quit gate installed (applicationShouldTerminate:)", occlusion,
                          "cockpit loading (injected scripts removed: true)", occlusion,
                          "cockpit loading (injected scripts removed: false)"}));
}

}  // namespace
}  // namespace app
