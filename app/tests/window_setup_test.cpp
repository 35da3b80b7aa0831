// The window setup's pieces: the web view's feature switches, the main window's settings, and the
// application context with its compiled-in page and icon.
#include "app/src/window_setup.h"

#include <gtest/gtest.h>

#include "app/src/native/shell_context.h"
#include "app/tests/native/log_capture.h"
#include "base/identity.h"
#include "platform/shell/web_engine.h"

namespace app {
namespace {
using platform::shell::WebPreferences;
using Notes = std::vector<std::string>;
using Set = std::vector<std::pair<std::string, bool>>;

// The table has five rows, and each is found in the engine's list. The one legacy setter on offer
// must then stay unused, and the unknown key Other is left alone.
TEST(WebPreferenceFlags, EngineListWithTheTableKeysSetsAllFiveWithoutLegacyNotes) {
  WebPreferences prefs(std::vector<std::string>{"Other", "BackgroundWebContentRunningBoardThrottlingEnabled",
                                                "WebGPUEnabled", "HiddenPageDOMTimerThrottlingEnabled",
                                                "HiddenPageDOMTimerThrottlingAutoIncreases",
                                                "PageVisibilityBasedProcessSuppressionEnabled"},
                       {"_setHiddenPageDOMTimerThrottlingEnabled:"});
  EXPECT_EQ(apply_web_preferences(prefs),
            (Notes{"BackgroundWebContentRunningBoardThrottlingEnabled=false", "WebGPUEnabled=true",
                   "HiddenPageDOMTimerThrottlingEnabled=false",
                   "HiddenPageDOMTimerThrottlingAutoIncreases=false",
                   "PageVisibilityBasedProcessSuppressionEnabled=false"}));
  EXPECT_EQ(prefs.features_set().size(), 5u);
  EXPECT_TRUE(prefs.legacy_set().empty());
}

// An engine key matches when it equals the table key with or without a trailing Enabled.
// WebGPUEnabledSomething is neither, so a shared beginning is not enough.
TEST(WebPreferenceFlags, KeysWithoutEnabledMatchAndAreNotedByTheTableKey) {
  // WebKitGTK's own naming; rows the engine lacks get no note.
  WebPreferences prefs(std::vector<std::string>{"HiddenPageDOMTimerThrottling", "WebGPU",
                                                "WebGPUEnabledSomething", "PageVisibilityBasedProcessSuppression"},
                       {});
  // Notes for listed keys come in the order of the engine's list, here with the timer row before
  // WebGPU.
  EXPECT_EQ(apply_web_preferences(prefs),
            (Notes{"HiddenPageDOMTimerThrottlingEnabled=false", "WebGPUEnabled=true",
                   "PageVisibilityBasedProcessSuppressionEnabled=false"}));
  // The setting itself must use the engine's own spelling, even though the notes use the table's.
  EXPECT_EQ(prefs.features_set(), (Set{{"HiddenPageDOMTimerThrottling", false},
                                       {"WebGPU", true},
                                       {"PageVisibilityBasedProcessSuppression", false}}));
}

// std::nullopt means the engine offers no feature list, which gets a note of its own. The legacy
// rows then follow the table's order, not the order the setters are given in, and a row without a
// setter, such as WebGPU, is passed over silently.
TEST(WebPreferenceFlags, WithoutAFeatureListTheLegacySettersThatExistAreUsed) {
  WebPreferences prefs(std::nullopt, {"_setPageVisibilityBasedProcessSuppressionEnabled:",
                                      "_setHiddenPageDOMTimerThrottlingEnabled:"});
  EXPECT_EQ(apply_web_preferences(prefs),
            (Notes{"feature SPI unavailable", "HiddenPageDOMTimerThrottlingEnabled=false (legacy setter)",
                   "PageVisibilityBasedProcessSuppressionEnabled=false (legacy setter)"}));
  EXPECT_EQ(prefs.legacy_set(), (Set{{"_setHiddenPageDOMTimerThrottlingEnabled:", false},
                                     {"_setPageVisibilityBasedProcessSuppressionEnabled:", false}}));
}

// The fallback is decided row by row: WebGPU is set through the list, AutoIncreases through its
// setter, and rows with neither give no note. As a list exists, the note about the unavailable SPI
// must be absent.
TEST(WebPreferenceFlags, RowsMissingFromTheListFallBackToTheirLegacySetter) {
  WebPreferences prefs(std::vector<std::string>{"WebGPU"},
                       {"_setHiddenPageDOMTimerThrottlingAutoIncreases:"});
  EXPECT_EQ(apply_web_preferences(prefs),
            (Notes{"WebGPUEnabled=true", "HiddenPageDOMTimerThrottlingAutoIncreases=false (legacy setter)"}));
}

TEST(WebPreferenceFlags, RealEngineTakesWebGpuAndTheNotesAreLoggedAsOneLine) {
  // Takes the keys from the engine this test is built with, so a missing or renamed WebGPU key
  // there fails the test.
  WebPreferences prefs(platform::shell::web_engine_feature_keys(), {});
  const Notes notes = apply_web_preferences(prefs);
  EXPECT_NE(std::find(notes.begin(), notes.end(), "WebGPUEnabled=true"), notes.end())
      << ::testing::PrintToString(notes);
  // Created here so that anything logged while applying is not counted below.
  testing::LogCapture log;
  log_web_preferences({});
  log_web_preferences({"a=true", "b=false"});
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"webkit: no preferences applied", "webkit: a=true, b=false"}));
}

TEST(MainWindow, SettingsAndHandlersFollowThePagePort) {
  // The handler below keeps a reference to this, so it is declared before the options and outlives
  // them.
  std::vector<std::string> opened;
  auto o = main_window_options(47323, WebPreferences(std::vector<std::string>{}, {}),
                               [&](const std::string& t) { opened.push_back(t); });
  EXPECT_EQ(o.label, "main");
  EXPECT_EQ(o.title, "Quellbrook");
  EXPECT_EQ(o.url, "http://127.0.0.1:47323/__qb/blank");
  EXPECT_EQ(cockpit_url(47323), "http://127.0.0.1:47323/");
  EXPECT_EQ(o.inner_size.width, 1320);
  EXPECT_EQ(o.inner_size.height, 860);
  ASSERT_TRUE(o.min_inner_size);
  EXPECT_EQ(o.min_inner_size->width, 960);
  EXPECT_EQ(o.min_inner_size->height, 640);
  EXPECT_TRUE(o.resizable);
  EXPECT_TRUE(o.centered);
  ASSERT_TRUE(o.on_navigation && o.on_new_window && o.on_download);
  EXPECT_TRUE(o.on_navigation("http://127.0.0.1:47323/index.html"));
  // The same host on another port is another origin: it is refused in the window and passed to the
  // opener instead, which is why it comes first in opened.
  EXPECT_FALSE(o.on_navigation("http://127.0.0.1:47321/"));
  o.on_new_window("https://example.com/");
  EXPECT_EQ(opened, (std::vector<std::string>{"http://127.0.0.1:47321/", "https://example.com/"}));
}

TEST(ShellContext, CarriesTheAppsNamesThePlaceholderPageAndTheIcon) {
  const CompiledAssets assets = compiled_assets();
  auto made = shell_context(assets);
  ASSERT_TRUE(made.ok()) << made.error();
  const platform::shell::AppConfig& c = *made;
  EXPECT_EQ(c.product_name, "Quellbrook M1-M4");
  EXPECT_EQ(c.main_binary_name, "quellbrook-z1u4");
  EXPECT_EQ(c.version, "0.92.7");
  EXPECT_EQ(c.identifier, base::kAppBundleId);
  ASSERT_EQ(c.assets.size(), 1u);
  const std::string& page = c.assets.at("/index.html");
  EXPECT_TRUE(page.starts_with("<!doctype html>")) << page;
  EXPECT_NE(page.find("<meta charset=\"utf-8\">"), std::string::npos);
  EXPECT_NE(page.find("<title>Quellbrook</title>"), std::string::npos);
  EXPECT_NE(page.find("<body style=\"background:#0a0c10\"></body>"), std::string::npos);
  EXPECT_NE(page.find("Contents/Resources/web/"), std::string::npos);

  ASSERT_TRUE(c.icon);
  EXPECT_EQ(c.icon->width, 512);
  EXPECT_EQ(c.icon->height, 512);
  ASSERT_EQ(c.icon->rgba.size(), 512u * 512u * 4u);
  // Alpha is the fourth byte of a pixel: at (256, 256) the index is (256 * 512 + 256) * 4 + 3 =
  // 525315. The cast matters where char is signed, as 255 would read as -1.
  const auto alpha = [&](int x, int y) { return static_cast<unsigned char>(c.icon->rgba[(y * 512 + x) * 4 + 3]); };
  EXPECT_EQ(alpha(0, 0), 0);      // outside the rounded square
  EXPECT_EQ(alpha(256, 256), 255);  // its middle

  // Four bytes fewer is one pixel missing, and icon data of the wrong size must be refused.
  EXPECT_FALSE(shell_context({assets.index_html, assets.icon_rgba.substr(4)}).ok());
}

}  // namespace
}  // namespace app
