/*
 * Checks the rules that turn environment variables, manifest strings and artifact names into
 * folders, URLs and file targets. The Paths value made by build_paths feeds template expansion,
 * the models override and the artifact targets, so the first table fixes the ground on which those
 * later tests stand. The expected values are those of macOS on a 64-bit ARM machine. The staging
 * test is the one that works in a real temporary folder; the others compare values computed from a
 * fake environment.
 */
#include "installer/src/paths/folders.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/text/strings.h"
#include "platform/env/fake_env.h"
#include "tests/support/temp_dir.h"

namespace installer {
namespace {

using platform::FakeEnv;

TEST(Folders, AreDerivedFromTheSandboxOrFromTheHomeFolder) {
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> vars;
    // The last source for the home folder, used when there is no sandbox and HOME is empty. It is
    // also set in the sandbox and home rows, to show that it is ignored there.
    std::optional<std::string> user_db_home;
    // Filled by position: home, data, config, cache, models, the .claude folder, payload. Data and
    // config are the same folder below a macOS home, so swapping them would show up just in the
    // sandbox row and the row without a home.
    Paths want;
  } cases[] = {
      {"sandbox", {{"CORVANTIS_SANDBOX", "/tmp/sb"}, {"HOME", "/Users/a"}}, "/Users/db",
       {"/tmp/sb/home", "/tmp/sb/data/Corvantis", "/tmp/sb/config/Corvantis", "/tmp/sb/cache/Corvantis/installer",
        "/tmp/sb/data/Corvantis/models", "/tmp/sb/home/.claude", "P"}},
      {"home", {{"HOME", "/Users/a"}}, "/Users/db",
       {"/Users/a", "/Users/a/Library/Application Support/Corvantis", "/Users/a/Library/Application Support/Corvantis",
        "/Users/a/Library/Caches/Corvantis/installer", "/Users/a/Library/Application Support/Corvantis/models",
        "/Users/a/.claude", "P"}},
      {"empty sandbox is none", {{"CORVANTIS_SANDBOX", ""}, {"HOME", "/Users/a"}}, std::nullopt,
       {"/Users/a", "/Users/a/Library/Application Support/Corvantis", "/Users/a/Library/Application Support/Corvantis",
        "/Users/a/Library/Caches/Corvantis/installer", "/Users/a/Library/Application Support/Corvantis/models",
        "/Users/a/.claude", "P"}},
      {"empty HOME: the user database", {{"HOME", ""}}, "/Users/db",
       {"/Users/db", "/Users/db/Library/Application Support/Corvantis", "/Users/db/Library/Application Support/Corvantis",
        "/Users/db/Library/Caches/Corvantis/installer", "/Users/db/Library/Application Support/Corvantis/models",
        "/Users/db/.claude", "P"}},
      {"no home at all", {}, std::nullopt,
       {".", ".local/share/Corvantis", ".config/Corvantis", ".cache/Corvantis/installer",
        ".local/share/Corvantis/models", "./.claude", "P"}},
  };
  for (const auto& c : cases) {
    FakeEnv env;
    env.vars = c.vars;
    env.home = c.user_db_home;
    EXPECT_EQ(build_paths(env, "P"), c.want) << c.name;
  }
}

TEST(Folders, TheirJsonFormNamesAllSevenInKeyOrder) {
  FakeEnv env;
  env.vars = {{"CORVANTIS_SANDBOX", "/sb"}};
  // The comparison is on the dumped text, so key order and spacing count as well as the values.
  EXPECT_EQ(paths_to_json(build_paths(env, "/x/payload")).dump(),
            "{\"cache\":\"/sb/cache/Corvantis/installer\",\"claude\":\"/sb/home/.claude\","
            "\"config\":\"/sb/config/Corvantis\",\"data\":\"/sb/data/Corvantis\",\"home\":\"/sb/home\","
            "\"models\":\"/sb/data/Corvantis/models\",\"payload\":\"/x/payload\"}");
}

// A tilde counts when it is the whole template or is followed by a slash at the very start, so
// x/~/Apps and ~Apps stay unchanged. Placeholder names are case-sensitive, and unknown ones such
// as {foo} are left in the text.
TEST(PathTemplates, ExpandTildeAndEveryPlaceholderInOrder) {
  FakeEnv env;
  // Known placeholders without a value expand to nothing instead of staying in the text, which is
  // why the row with three Windows folders ends in two bare bars.
  env.vars = {{"HOME", "/Users/a"}, {"LOCALAPPDATA", "C:\\Local"}};
  // The payload folder holds a placeholder itself: {payload}/{arch} first becomes
  // /pay/{os}/{arch}, and the later steps turn that into /pay/macos/aarch64.
  const Paths p = build_paths(env, "/pay/{os}");
  FakeEnv sandboxed;
  // No Windows folder variables are set here, yet those placeholders still get values, because a
  // sandbox supplies folders of its own below its root.
  sandboxed.vars = {{"CORVANTIS_SANDBOX", "/tmp/sb"}};
  const Paths sp = build_paths(sandboxed, "/pay");
  struct Case {
    platform::Env& env;
    const Paths& paths;
    const char* tmpl;
    std::string want;
  } cases[] = {
      {env, p, "~", "/Users/a"},
      {env, p, "~/Apps", "/Users/a/Apps"},
      {env, p, "x/~/Apps", "x/~/Apps"},
      {env, p, "~Apps", "~Apps"},
      {env, p, "{home}:{home}", "/Users/a:/Users/a"},
      {env, p, "{HOME}/{Home}", "{HOME}/{Home}"},
      {env, p, "{models}/m.bin", "/Users/a/Library/Application Support/Corvantis/models/m.bin"},
      {env, p, "{cache}|{config}", "/Users/a/Library/Caches/Corvantis/installer|/Users/a/Library/Application Support/Corvantis"},
      // A value holding a later placeholder is expanded by that later step.
      {env, p, "{payload}/{arch}", "/pay/macos/aarch64"},
      {env, p, "{localAppData}|{appData}|{programFiles}", "C:\\Local||"},
      {env, p, "{foo} {os}", "{foo} macos"},
      {sandboxed, sp, "{localAppData}/x", "/tmp/sb/localappdata/x"},
      {sandboxed, sp, "{programFiles}", "/tmp/sb/programfiles"},
      {sandboxed, sp, "~/Applications", "/tmp/sb/home/Applications"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_path(c.env, c.paths, c.tmpl), c.want) << c.tmpl;
}

TEST(PathTemplates, TheManifestsModelsLocationMovesTheModelsFolder) {
  FakeEnv env;
  env.vars = {{"HOME", "/Users/a"}};
  const Paths p = build_paths(env, "");
  // The key with the platform suffix wins over the plain one, whatever the plain one says.
  EXPECT_EQ(apply_models_location(env, p, {{"models.macos", "{home}/M1"}, {"models", "{home}/M"}}).models,
            "/Users/a/M1");
  EXPECT_EQ(apply_models_location(env, p, {{"models", "~/M"}}).models, "/Users/a/M");
  // A key for another platform is ignored, so the folder from build_paths stays in force.
  EXPECT_EQ(apply_models_location(env, p, {{"models.linux", "/x"}}).models, p.models);
}

TEST(FeedUrl, TheOverrideWinsAndTheBaseAlwaysEndsInASlash) {
  struct Case {
    // No value leaves the variable unset and the fallback applies. An empty string counts as set,
    // unlike for the sandbox variable, and yields just the added slash.
    std::optional<std::string> var;
    const char* fallback;
    const char* want;
  } cases[] = {{std::nullopt, "https://feed/q", "https://feed/q/"}, {std::nullopt, "https://feed/q/", "https://feed/q/"},
               {"http://127.0.0.1:9/x", "https://feed/", "http://127.0.0.1:9/x/"},
               {"http://127.0.0.1:9/", "https://feed/", "http://127.0.0.1:9/"}, {"", "https://feed/", "/"},
               {std::string("\xff"), "https://feed", "https://feed/"}};  // not text: counts as unset
  for (const auto& c : cases) {
    FakeEnv env;
    if (c.var) env.vars["CORVANTIS_INSTALLERS_URL"] = *c.var;
    EXPECT_EQ(installers_base_url(env, c.fallback), c.want) << c.var.value_or("(unset)");
  }
}

TEST(ArtifactNames, AreRefusedWhenTheyCouldLeaveTheirFolder) {
  struct Case {
    // A std::string so that a name can hold a zero byte: the explicit length 3 keeps the b after
    // it. Two dots are refused as a whole path component, not as a substring, so a..b passes while
    // sub/.. fails even though it would end in the folder itself.
    std::string name;
    bool ok;
  } cases[] = {{"m.bin", true},           {"sub/m.bin", true},  {"a..b", true},         {"..", false},
               {"../m.bin", false},       {"sub/../../x", false}, {"/etc/passwd", false}, {"", false},
               {std::string("a\0b", 3), false}, {"sub/..", false}};
  for (const auto& c : cases) {
    const auto r = join_under("/cache/M1+", c.name);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (r) {
      // An accepted name is appended as it is, subfolders included, with no normalization.
      EXPECT_EQ(*r, "/cache/M1+/" + c.name);
    } else {
      EXPECT_EQ(r.code(), base::ErrCode::invalid);
    }
  }
}

TEST(ArtifactTargets, StoreArtifactsStageBesideTheirDestinationOthersInTheCache) {
  testsupport::TempDir root("qb-paths");
  FakeEnv env;
  // The sandbox has to be a real folder, because asking for a store target also creates
  // directories.
  env.vars = {{"CORVANTIS_SANDBOX", root.path().string()}};
  const Paths p = build_paths(env, "");
  const std::string sb = root.path().string();

  Artifact dmg;
  dmg.file = "App.dmg";
  dmg.method = "dmg";
  EXPECT_EQ(*artifact_target_path(env, "M1+", dmg, p), sb + "/cache/Corvantis/installer/M1+/App.dmg");

  Artifact store;
  store.file = "weights/m.bin";
  store.method = "store";
  store.dest = "{home}/m";
  EXPECT_EQ(*artifact_target_path(env, "M1+", store, p), sb + "/home/m/.installer/weights/m.bin");
  // Nothing earlier in the test makes this folder; the call above did it while working out the
  // target.
  EXPECT_TRUE(std::filesystem::is_directory(sb + "/home/m/.installer"));

  // A file where the staging folder would go: the cache rule applies.
  testsupport::write_text(sb + "/home/blocked", "x");
  // The destination is now a regular file, so no .installer folder can be made below it. The call
  // still succeeds and keeps the weights subfolder under the cache.
  store.dest = "{home}/blocked";
  EXPECT_EQ(*artifact_target_path(env, "M1+", store, p), sb + "/cache/Corvantis/installer/M1+/weights/m.bin");

  // Names from the manifest never leave their folder.
  dmg.file = "../../escape.dmg";
  EXPECT_FALSE(artifact_target_path(env, "M1+", dmg, p).ok());
  // Restored to a valid name, so that the next two refusals can come from the channel alone.
  dmg.file = "App.dmg";
  EXPECT_FALSE(artifact_target_path(env, "../..", dmg, p).ok());
  EXPECT_FALSE(artifact_target_path(env, "/etc", dmg, p).ok());
}

}  // namespace
}  // namespace installer
