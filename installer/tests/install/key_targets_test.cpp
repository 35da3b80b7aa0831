#include "installer/src/install/key_targets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs/atomic_file.h"
#include "base/keystore/key_table.h"
#include "base/proc/process.h"
#include "installer/src/keys/sealed_store.h"
#include "installer/src/engine/snapshot.h"
#include "installer/src/manifest/embedded_manifest.h"
#include "installer/tests/support/fake_tools.h"
#include "installer/tests/support/local_env.h"
#include "installer/tests/support/recording_sink.h"
#include "tests/support/sealed_keys.h"
#include "tests/support/temp_dir.h"

namespace installer {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Lines = std::vector<std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;
using installertest::FakeTools;
using installertest::RecordingSink;

constexpr const char* kAppStore = "home/Library/Application Support/com.corvantis.quellbrook-m1-m4";

using testsupport::opened_keys;

TEST(CleanKeyList, TrimsAndDropsPairsWithABlankSide) {
  EXPECT_EQ(clean_key_list({{" openai ", " sk-1\n"}, {"", "k"}, {"xai", " \t"}, {"\u00a0google", "g"}, {"a", "b c"}}),
            (Pairs{{"openai", "sk-1"}, {"google", "g"}, {"a", "b c"}}));
}

class KeySaveTest : public ::testing::Test {
 protected:
  void SetUp() override { env.vars = {{"CORVANTIS_SANDBOX", tmp.path().string()}}; }
  void build(Manifest m = load_embedded_manifest()) {
    auto built = build_engine_context({runtime, env}, std::move(m),
                                      PayloadLocations{PayloadLocations::Folder{"/opt/q/payload"}}, sink, false);
    ASSERT_TRUE(built.ok());
    engine = *built;
  }
  KeySaveResult store(Pairs keys, bool share) {
    auto r = runtime.block_on(store_keys(*engine, std::move(keys), share));
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : KeySaveResult{};
  }
  Lines write_now() { return *runtime.block_on(write_key_targets(*engine)); }
  fs::path at(const std::string& rel) const { return tmp.path() / rel; }
  // The key-save job's log lines: "<level> <text>", all with the component "keys".
  Lines logged() const {
    Lines out;
    for (const auto& text : sink->dumps("engine:log")) {
      const json e = json::parse(text);
      EXPECT_EQ(e["comp"], "keys") << text;
      out.push_back(e["level"].get<std::string>() + " " + e["text"].get<std::string>());
    }
    return out;
  }
  // A fresh engine in the sandbox folder `name` below the test's; with `blocked` a plain file
  // stands where the app's key store folder belongs. Answers that folder.
  fs::path fresh(const std::string& name, bool blocked) {
    const fs::path root = tmp.path() / name;
    env.vars["CORVANTIS_SANDBOX"] = root.string();
    sink = std::make_shared<RecordingSink>();
    build();
    const fs::path dir = root / kAppStore;
    if (blocked) {
      fs::create_directories(dir.parent_path());
      testsupport::write_text(dir, "not a folder");
    }
    return dir;
  }
  static KeyStoreTarget target(std::string format) {
    KeyStoreTarget t;
    t.format = std::move(format);
    return t;
  }

  FakeTools fakes;
  testsupport::TempDir tmp{"qb-keysave"};
  installertest::LocalEnv env;
  base::async::TaskRunner runtime{{.workers = 2, .blocking_threads = 4, .clock = env.fake_clock}};
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<Engine> engine;
};

TEST_F(KeySaveTest, KeysWaitUntilTheCoreIsReadyThenGoToTheAppsStoreOnlyUnlessShared) {
  build();
  EXPECT_EQ(store({{" ", "x"}, {"openai", " "}}, true), (KeySaveResult{false, {}, {}, {}})) << "nothing usable";
  EXPECT_FALSE(engine->pending_keys.get());

  EXPECT_EQ(store({{"openai", "sk-old"}}, true), (KeySaveResult{true, {}, {}, {"openai"}}));
  EXPECT_EQ(store({{"openai ", " sk-1"}, {"anthropic", "sk-a"}, {"openai", "sk-2"}}, false),
            (KeySaveResult{true, {}, {}, {"anthropic", "openai"}}));
  EXPECT_EQ(store({{"", ""}}, true), (KeySaveResult{false, {}, {}, {}}));
  EXPECT_EQ(engine->pending_keys.get(), (PendingKeys{{{"anthropic", "sk-a"}, {"openai", "sk-2"}}, {}}));
  EXPECT_FALSE(fs::exists(at(kAppStore)));

  engine->committed = true;
  EXPECT_EQ(store({{"openai", "sk-2"}, {"anthropic", "sk-a"}}, false), (KeySaveResult{true, {}, {}, {"anthropic", "openai"}}));
  EXPECT_TRUE(sink->events().empty());

  // The install run's core-ready milestone writes them, once.
  ASSERT_TRUE(runtime.block_on(write_key_targets(*engine)));
  const Lines lines = logged();
  EXPECT_EQ(lines, Lines{"ok 2 key(s) sealed into " + at(kAppStore).string()});
  EXPECT_EQ(opened_keys(at(kAppStore)), (std::map<std::string, std::string>{{"anthropic", "sk-a"}, {"openai", "sk-2"}}));
  EXPECT_FALSE(fs::exists(at("home/.claude")));
  EXPECT_FALSE(fs::exists(at("home/.config")));
  EXPECT_EQ(write_now(), Lines{}) << "the slot is empty now";

  engine->core_ready = true;
  const auto now = store({{"xai", "sk-x"}}, false);
  EXPECT_FALSE(now.deferred);
  EXPECT_EQ(now.log, Lines{"1 key(s) sealed into " + at(kAppStore).string()});
  EXPECT_EQ(key_save_result_json(now),
            (json{{"deferred", false}, {"error", nullptr}, {"log", now.log}, {"waiting", json::array()}}));
  EXPECT_EQ(opened_keys(at(kAppStore)).size(), 3u);
}

// What the page and the terminal read of a save: the seal's outcome (never a key) and the typed
// keys held in memory. A seal that fails, at once or later at a milestone, is said with its
// reason and its keys come back among the typed ones, except where the user typed anew.
TEST_F(KeySaveTest, TheSealsOutcomeIsKeptAndTheKeysOfAFailedSealComeBackToBeTyped) {
  using Keys = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    bool blocked;        // a plain file where the store's folder belongs
    bool deferred;       // saved before the install, written at a milestone
    bool launched;       // the app was opened before the keys were written
    SealState state;
    bool after_launch;
    Keys typed;          // held for the page afterwards
  } cases[] = {
      {"sealed at once", false, false, false, SealState::sealed, false, {}},
      {"sealed at a milestone after the launch", false, true, true, SealState::sealed, true, {}},
      {"store blocked, at once", true, false, false, SealState::failed, false,
       {{"anthropic", "sk-a"}, {"openai", "sk-o"}}},
      {"store blocked, at a milestone", true, true, false, SealState::failed, false,
       {{"anthropic", "sk-a"}, {"openai", "sk-new"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = fresh(std::to_string(++n), c.blocked);
    hold_typed_keys(*engine, {{"openai", " sk-o "}, {"anthropic", "sk-a"}, {"xai", " "}});
    EXPECT_EQ(held_typed_keys(*engine), (Keys{{"anthropic", "sk-a"}, {"openai", " sk-o "}}));
    if (!c.deferred) engine->core_ready = true;
    const KeySaveResult saved = store({{"openai", " sk-o "}, {"anthropic", "sk-a"}}, false);
    EXPECT_EQ(saved.deferred, c.deferred);
    const std::string why = "mkdir " + dir.string() + ": Not a directory (os error 20)";
    if (c.deferred) {
      EXPECT_EQ(engine->key_hold.get().seal.state, SealState::pending);
      EXPECT_EQ(held_typed_keys(*engine), Keys{}) << "saved keys are no longer typed ones";
      if (c.blocked) hold_typed_keys(*engine, {{"openai", "sk-new"}});  // typed anew meanwhile
      engine->launched = c.launched;
      write_now();  // the milestone's job
    } else {
      EXPECT_EQ(saved.error, c.blocked ? std::optional<std::string>(why) : std::nullopt);
    }
    const KeySeal seal = engine->key_hold.get().seal;
    EXPECT_EQ(seal.state, c.state);
    EXPECT_EQ(seal.providers, (Lines{"anthropic", "openai"}));
    EXPECT_EQ(seal.after_launch, c.after_launch);
    EXPECT_EQ(held_typed_keys(*engine), c.typed);
    EXPECT_EQ(fs::exists(dir / "keys.json"), !c.blocked);
    if (c.blocked) {
      EXPECT_EQ(seal.error, why);
      EXPECT_EQ(seal_failure_text(manifest_snapshot(*engine), seal), "Couldn't seal the Anthropic and OpenAI keys: " + why);
    }
    // The outcome travels with every tick; a key never does.
    const json keys = snapshot_json(build_snapshot(*engine))["keys"];
    EXPECT_EQ(keys["state"], c.blocked ? "failed" : "sealed");
    EXPECT_EQ(keys["error"], c.blocked ? json(why) : json(nullptr));
    for (const auto& e : sink->events()) EXPECT_EQ(e.payload.dump().find("sk-"), std::string::npos) << e.payload;
    EXPECT_EQ(snapshot_json(build_snapshot(*engine)).dump().find("sk-"), std::string::npos);
  }
}

// Keys saved one after another while the app downloads all wait for it: a later key for a
// provider replaces only that provider's, each key is shared with the coding agents as its own
// save said, and the job at the milestone seals every one of them, or hands every one back.
TEST_F(KeySaveTest, SavesBeforeTheAppLandsAddToTheWaitingKeysAndAllAreSealedOrHandedBack) {
  using Keys = std::map<std::string, std::string>;
  struct Save {
    Pairs keys;
    bool share;
    Lines waiting;  // the providers the answer says wait
  };
  struct Case {
    const char* name;
    std::vector<Save> saves;
    bool blocked;         // a plain file where the app's store folder belongs
    Keys sealed;          // in the app's store after the milestone
    json claude_env;      // settings.json's env, null when it is not written
    Keys typed;           // handed back to the page
  } cases[] = {
      {"two providers, the first shared",
       {{{{"openai", "sk-o"}}, true, {"openai"}}, {{{"anthropic", "sk-a"}}, false, {"anthropic", "openai"}}},
       false, {{"anthropic", "sk-a"}, {"openai", "sk-o"}}, json{{"OPENAI_API_KEY", "sk-o"}}, {}},
      {"a provider saved again replaces only its own key and share",
       {{{{"openai", "sk-1"}, {"anthropic", "sk-a"}}, true, {"anthropic", "openai"}},
        {{{"openai", "sk-2"}}, false, {"anthropic", "openai"}}},
       false, {{"anthropic", "sk-a"}, {"openai", "sk-2"}}, json{{"ANTHROPIC_API_KEY", "sk-a"}}, {}},
      {"none shared", {{{{"openai", "sk-o"}}, false, {"openai"}}, {{{"xai", "sk-x"}}, false, {"openai", "xai"}}},
       false, {{"openai", "sk-o"}, {"xai", "sk-x"}}, nullptr, {}},
      {"the store refuses: every waiting key comes back",
       {{{{"openai", "sk-o"}}, false, {"openai"}}, {{{"anthropic", "sk-a"}}, false, {"anthropic", "openai"}}},
       true, {}, nullptr, {{"anthropic", "sk-a"}, {"openai", "sk-o"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "waiting-" + std::to_string(++n);
    const fs::path dir = fresh(name, c.blocked);
    engine->committed = true;
    for (const auto& save : c.saves) {
      EXPECT_EQ(store(save.keys, save.share), (KeySaveResult{true, {}, {}, save.waiting}));
      const KeySeal seal = engine->key_hold.get().seal;
      EXPECT_EQ(seal.state, SealState::pending);
      EXPECT_EQ(seal.providers, save.waiting) << "the tick counts every key that waits";
    }
    write_now();  // the core-ready milestone's job
    const KeySeal seal = engine->key_hold.get().seal;
    EXPECT_EQ(seal.state, c.blocked ? SealState::failed : SealState::sealed);
    EXPECT_EQ(seal.providers, c.saves.back().waiting);
    EXPECT_EQ(opened_keys(dir), c.sealed);
    const fs::path settings = tmp.path() / name / "home/.claude/settings.json";
    EXPECT_EQ(fs::exists(settings), !c.claude_env.is_null());
    if (!c.claude_env.is_null()) {
      EXPECT_EQ(json::parse(testsupport::read_text(settings))["env"], c.claude_env);
    }
    EXPECT_EQ(held_typed_keys(*engine), c.typed);
    EXPECT_FALSE(engine->pending_keys.get());
  }
}

// The page sends the key fields that changed; the others, and keys a failed seal handed back that
// the page has not put into their fields yet, stay held.
TEST_F(KeySaveTest, HeldKeysAreMergedFieldByField) {
  using Keys = std::map<std::string, std::string>;
  (void)fresh("held", true);
  engine->committed = true;
  (void)store({{"openai", "sk-o"}, {"anthropic", "sk-a"}}, false);
  write_now();  // the seal fails: both keys come back
  struct Step {
    Pairs fields;
    Keys held;
  } steps[] = {
      {{{"xai", "x"}}, {{"anthropic", "sk-a"}, {"openai", "sk-o"}, {"xai", "x"}}},  // typed elsewhere meanwhile
      {{{"xai", "xy"}}, {{"anthropic", "sk-a"}, {"openai", "sk-o"}, {"xai", "xy"}}},
      {{{"openai", " "}}, {{"anthropic", "sk-a"}, {"xai", "xy"}}},  // emptied by the user
      {{{"anthropic", "sk-b"}, {"xai", ""}}, {{"anthropic", "sk-b"}}},
  };
  for (const auto& step : steps) {
    hold_typed_keys(*engine, step.fields);
    EXPECT_EQ(held_typed_keys(*engine), step.held) << step.fields.front().first;
  }
}

TEST_F(KeySaveTest, AnAppAlreadyInstalledTakesKeysBeforeTheInstall) {
  build();
  fs::create_directories(at("home/Applications/Quellbrook M1-M4.app"));
  const auto r = store({{"google", "g-1"}}, false);
  EXPECT_FALSE(r.deferred);
  EXPECT_EQ(r.log, Lines{"1 key(s) sealed into " + at(kAppStore).string()});
}

TEST_F(KeySaveTest, SharedKeysAreMergedIntoTheCodingAgentsFiles) {
  build();
  engine->core_ready = true;
  const auto r = store({{"openai", "sk-o"}, {"opencode-go", "oc-1"}}, true);
  const std::string settings = at("home/.claude/settings.json").string();
  const std::string opencode = at("home/.config/opencode/opencode.json").string();
  EXPECT_EQ(r.log, (Lines{"2 key(s) sealed into " + at(kAppStore).string(), "Claude Code: " + settings,
                          "opencode: " + opencode}));
  EXPECT_EQ(testsupport::read_text(settings),
            "{\n  \"env\": {\n    \"OPENAI_API_KEY\": \"sk-o\",\n    \"OPENCODE_API_KEY\": \"oc-1\"\n  }\n}");
  EXPECT_EQ(testsupport::read_text(opencode),
            "{\n  \"$schema\": \"https://opencode.ai/config.json\",\n  \"provider\": {\n    \"openai\": {\n"
            "      \"options\": {\n        \"apiKey\": \"sk-o\"\n      }\n    }\n  }\n}");
  struct stat st {};
  ASSERT_EQ(::stat(settings.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Existing files keep their own members; one that holds no JSON object stays as it was.
  testsupport::write_text(opencode, "{\"$schema\": \"mine\", \"theme\": \"dark\", \"provider\": {\"xai\": {\"x\": 1}}}");
  testsupport::write_text(settings, "{\"env\": {\"A\": 1},}");
  const auto again = store({{"xai", "sk-x"}}, true);
  ASSERT_EQ(again.log.size(), 3u);
  EXPECT_EQ(again.log[2], "opencode: " + opencode);
  EXPECT_EQ(again.log[1].rfind("⚠ parse " + settings + ": ", 0), 0u) << again.log[1];
  EXPECT_EQ(testsupport::read_text(settings), "{\"env\": {\"A\": 1},}");
  EXPECT_EQ(json::parse(testsupport::read_text(opencode)),
            (json{{"$schema", "mine"}, {"theme", "dark"}, {"provider", {{"xai", {{"x", 1}, {"options", {{"apiKey", "sk-x"}}}}}}}}));
  const Lines log = logged();
  EXPECT_EQ(log[log.size() - 2].rfind("warn ⚠ parse ", 0), 0u) << log[log.size() - 2];
}

TEST_F(KeySaveTest, UnknownStoresAndFailingAfterWriteCommandsAreWarningsThatStopNothing) {
  Manifest m = load_embedded_manifest();
  KeyStoreTarget vault = target("vault");
  KeyStoreTarget brek = target("brek");
  brek.dir = "{data}/keys";
  brek.after_write = {"reload-keys", "{data}/keys", "now"};
  KeyStoreTarget claude = target("claude-code");
  claude.elevated = true;  // only key stores are written with administrator rights
  claude.after_write = {"notify-claude"};
  m.keys.stores = {vault, brek, claude};
  build(std::move(m));
  fakes.add("reload-keys", "exit 3");
  fakes.add("notify-claude");
  engine->core_ready = true;

  const std::string dir = paths_snapshot(*engine).data + "/keys";
  const auto r = store({{"openai", "sk"}}, false);
  EXPECT_EQ(r.log, (Lines{"⚠ unknown key store 'vault'", "1 key(s) sealed into " + dir,
                          "⚠ reload-keys " + dir + " now: exit 3"}));
  EXPECT_EQ(logged(), (Lines{"warn ⚠ unknown key store 'vault'", "ok 1 key(s) sealed into " + dir,
                             "warn ⚠ reload-keys " + dir + " now: exit 3"}));
  EXPECT_EQ(fakes.calls(), (std::vector<std::vector<std::string>>{{"reload-keys", dir, "now"}, {"notify-claude"}}));
  EXPECT_FALSE(fs::exists(at("home/.claude"))) << "an elevated agent file is not written";
}

// Stores that need administrator rights share one prompt: one task with a keys operation each,
// performed here by the installer's own helper.
TEST_F(KeySaveTest, ElevatedStoresGoToTheHelperInOneTask) {
  Manifest m = load_embedded_manifest();
  KeyStoreTarget a = target("brek");
  a.dir = "{data}/system-a";
  a.elevated = true;
  a.after_write = {"after-a"};
  KeyStoreTarget b = target("brek");
  b.dir = "{data}/system-b";
  b.elevated = true;
  b.after_write = {"after-b", "x"};
  b.after_write_elevated = true;
  m.keys.stores = {a, b};
  build(std::move(m));
  env.executable = QB_INSTALLER_BINARY;
  fakes.add("osascript", R"SH(s="$2"
s="${s#do shell script \"}"
s="${s%\" with administrator privileges}"
[ -f ')SH" + (fakes.root() / "deny").string() + R"SH(' ] && { echo 'execution error: User canceled. (-128)' >&2; exit 1; }
exec /bin/sh -c "$(printf '%s' "$s" | sed -e 's/\\\(.\)/\1/g')")SH");
  fakes.add("after-a");
  fakes.add("after-b");
  engine->core_ready = true;

  const std::string data = paths_snapshot(*engine).data;
  auto r = store({{"openai", "sk-o"}, {"xai", "sk-x"}}, false);
  EXPECT_EQ(r.log, (Lines{"2 key(s) sealed into " + data + "/system-a", "2 key(s) sealed into " + data + "/system-b"}));
  EXPECT_EQ(opened_keys(data + "/system-a"), (std::map<std::string, std::string>{{"openai", "sk-o"}, {"xai", "sk-x"}}));
  EXPECT_EQ(opened_keys(data + "/system-b").size(), 2u);
  const auto calls = fakes.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0][0], "osascript");
  EXPECT_EQ(calls[1], (std::vector<std::string>{"after-a"}));
  EXPECT_EQ(calls[2][0], "osascript") << "an elevated after-write command has a prompt of its own";
  EXPECT_EQ(calls[3], (std::vector<std::string>{"after-b", "x"}));

  // A refused prompt: one warning, and no after-write command runs.
  fakes.clear_calls();
  testsupport::write_text(fakes.root() / "deny", "");
  r = store({{"openai", "sk-2"}}, false);
  ASSERT_EQ(r.log.size(), 1u);
  EXPECT_EQ(r.log[0], "⚠ " + std::string(QB_INSTALLER_BINARY) + " exited with code 1: execution error: User canceled. (-128)");
  EXPECT_EQ(fakes.calls().size(), 1u);
  EXPECT_EQ(opened_keys(data + "/system-a").at("openai"), "sk-o");
}

// Run by an unprivileged user (see RunAsTheUserNobody): a store folder the user may not write
// gives no warning but goes to the helper, in one administrator task.
TEST_F(KeySaveTest, AStoreTheUserCannotWriteIsSealedThroughTheHelper) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write anywhere; RunAsTheUserNobody runs this as nobody";
  fs::create_directories(at("locked"));
  ::chmod(at("locked").c_str(), 0555);
  const std::string dir = at("locked/store").string();
  const auto direct = seal_keys(env.files(), dir, {{"openai", "sk"}});
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error(), "mkdir " + dir + ": Permission denied (os error 13)");

  Manifest m = load_embedded_manifest();
  KeyStoreTarget brek = target("brek");
  brek.dir = dir;
  brek.owner = "alice";
  m.keys.stores = {brek};
  build(std::move(m));
  env.executable = "/opt/helper";
  fakes.add("osascript");
  engine->core_ready = true;
  const auto r = store({{"openai", "sk"}}, false);
  EXPECT_EQ(r.log, Lines{"1 key(s) sealed into " + dir});
  const auto calls = fakes.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0][0], "osascript");
  EXPECT_NE(calls[0][2].find("'/opt/helper' '--elevated-task'"), std::string::npos) << calls[0][2];
  ::chmod(at("locked").c_str(), 0755);
}

TEST(KeySaveAsNobody, RunAsTheUserNobody) {
  if (::geteuid() != 0) GTEST_SKIP() << "already unprivileged: the test above runs as it is";
  // A copy of this program the user nobody can reach, wherever the build folder lies.
  std::string tmpl = "/tmp/qb-keys-nobody-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path exe = fs::path(tmpl) / "installer_keys_test";
  ::chmod(tmpl.c_str(), 0755);
  fs::copy_file("/proc/self/exe", exe);
  ::chmod(exe.c_str(), 0755);
  auto r = base::run_and_wait({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env", "TMPDIR=/tmp",
                               "HOME=/tmp", exe.string(),
                               "--gtest_filter=KeySaveTest.AStoreTheUserCannotWriteIsSealedThroughTheHelper"});
  fs::remove_all(tmpl);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 0) << r->out << r->err;
  EXPECT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out;
  EXPECT_EQ(r->out.find("SKIPPED"), std::string::npos) << r->out;
}

TEST_F(KeySaveTest, TwoJobsAtOnceWriteTheKeysOnce) {
  build();
  engine->pending_keys.set(PendingKeys{{{"openai", "sk"}}, {}});
  auto both = runtime.block_on(base::async::both(write_key_targets(*engine), write_key_targets(*engine)));
  ASSERT_TRUE(both.ok());
  const auto& [x, y] = *both;
  EXPECT_EQ(x->size() + y->size(), 1u);
  EXPECT_EQ(sink->dumps("engine:log").size(), 1u);
}

}  // namespace
}  // namespace installer
