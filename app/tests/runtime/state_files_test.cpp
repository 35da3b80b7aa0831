// The runtime's state files and the operations that change them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "app/src/runtime/connection_info.h"
#include "app/src/runtime/api_key.h"
#include "app/src/runtime/hotspot.h"
#include "app/src/runtime/listeners.h"
#include "platform/env/fake_env.h"
#include "platform/env/forwarding_env.h"
#include "app/tests/shell/log_capture.h"
#include "tests/support/failing_file_ops.h"
#include "tests/support/fsync_fault.h"
#include "tests/support/temp_dir.h"

using namespace app;
using testsupport::read_text;
using testsupport::write_text;

namespace {

// The state over `env`, with `interfaces` as the machine's up IPv4 interfaces.
std::shared_ptr<RuntimeState> make_state(platform::FakeEnv& env, const std::filesystem::path& dir,
                                         std::vector<LanAddress> interfaces = {}) {
  // Interfaces keep the order given, which lets a test supply them in an order other than the
  // expected ranking.
  for (const auto& [name, address] : interfaces) env.interfaces.push_back({name, address, false, true, false});
  auto s = std::make_shared<RuntimeState>(env);
  s->state_dir = dir;
  // Set in memory only; no key file exists until an operation writes one.
  s->api_key = "k0";
  s->port = 1;  // nothing is bound in these tests
  return s;
}

// The fake's facts with a random source that can be made to fail.
struct RandomSwitch : platform::ForwardingEnv {
  using ForwardingEnv::ForwardingEnv;
  // When switched off it returns false before the forwarded call, so the buffer is left unfilled.
  bool random_bytes(void* out, std::size_t n) override { return works && ForwardingEnv::random_bytes(out, n); }
  std::atomic<bool> works{true};
};

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file-type bits. If stat fails, the zeroed struct gives 0, which matches
  // none of the expected modes.
  return st.st_mode & 0777;
}

}  // namespace

// A plausible key is letters and digits of sufficient length, with a trailing newline tolerated.
// "AbC123" plus 26 letters makes 32 characters and is kept; 31 is too short. The last case is 41
// characters long but is replaced because of its hyphen.
TEST(LoadApiKey, KeepsAPlausibleStoredKeyAndReplacesOthers) {
  struct Case {
    std::string stored;
    bool kept;
  } cases[] = {
      {std::string(40, 'a') + "\n", true},
      {"AbC123" + std::string(26, 'z'), true},
      {std::string(31, 'a'), false},
      {std::string(20, 'a') + "-" + std::string(20, 'b'), false},
  };
  for (const auto& c : cases) {
    testsupport::TempDir home;
    const auto dir = home.path() / "state";
    std::filesystem::create_directories(dir);
    write_text(dir / "runtime-token", c.stored);
    platform::FakeEnv env;
    const std::string key = load_api_key(env, dir).value();
    if (c.kept) {
      // The returned key lacks the stored newline, so it is added back before comparing.
      EXPECT_EQ(key + (c.stored.back() == '\n' ? "\n" : ""), c.stored);
      EXPECT_EQ(read_text(dir / "runtime-token"), c.stored) << "left as it is";
    } else {
      EXPECT_EQ(key.size(), 48u) << c.stored;
      EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
      EXPECT_EQ(read_text(dir / "runtime-token"), key);
      // The stored file was written by the test helper, so this checks the mode given by the
      // replacement, not one set up here.
      EXPECT_EQ(mode_of(dir / "runtime-token"), 0600u);
    }
  }
}

TEST(LoadApiKey, MintsIntoAPrivateStateDir) {
  testsupport::TempDir home;
  // None of these nested folders exists yet, so loading has to create the whole chain, and the
  // last one must be open to its owner only.
  const auto dir = home.path() / "Library" / "Application Support" / "id";
  platform::FakeEnv env;
  const std::string key = load_api_key(env, dir).value();
  EXPECT_EQ(read_text(dir / "runtime-token"), key);
  EXPECT_EQ(mode_of(dir), 0700u);
}

TEST(RotateApiKey, SavesBeforeSwappingAndSurvivesAFailingRandomSource) {
  testsupport::TempDir home;
  platform::FakeEnv fake;
  RandomSwitch env(fake);
  auto state = std::make_shared<RuntimeState>(env);
  state->state_dir = home.path();
  auto rotated = rotate_api_key(*state);
  ASSERT_TRUE(rotated.ok());
  EXPECT_EQ(current_api_key(*state), *rotated);
  EXPECT_EQ(read_text(home.path() / "runtime-token"), *rotated);

  // The switch is flipped after one good rotation, so there is a known key that the failure must
  // leave in force.
  env.works = false;
  auto failed = rotate_api_key(*state);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "runtime: system RNG unavailable");
  EXPECT_EQ(current_api_key(*state), *rotated);

  env.works = true;
  // A regular file stands where the folder should be, so nothing can be created beneath it and the
  // save fails although random bytes are available again. The differing error texts tell the two
  // failures apart.
  state->state_dir = home.path() / "not-a-dir-file";
  write_text(home.path() / "not-a-dir-file", "x");
  auto unsaved = rotate_api_key(*state);
  ASSERT_FALSE(unsaved.ok());
  EXPECT_EQ(unsaved.error().rfind("the new key could not be saved: ", 0), 0u) << unsaved.error();
  EXPECT_EQ(current_api_key(*state), *rotated) << "the old key stays in force";
}

// Once the new file is renamed into place the change is made: a folder that cannot be synced
// afterwards is logged, not reported as a failed save.
TEST(StateFiles, AFolderSyncFailureAfterTheRenameIsLoggedAndTheChangeHolds) {
  testsupport::TempDir home;
  platform::FakeEnv env;
  auto state = make_state(env, home.path());
  app::testing::LogCapture log;
  // Stays in effect until the test ends, so it covers both the rotation and the hotspot switch.
  testsupport::FolderSyncFailure failing;

  auto rotated = rotate_api_key(*state);
  ASSERT_TRUE(rotated.ok()) << rotated.error();
  EXPECT_EQ(current_api_key(*state), *rotated);
  EXPECT_EQ(read_text(home.path() / "runtime-token"), *rotated);

  auto switched = set_hotspot(*state, true);
  ASSERT_TRUE(switched.ok()) << switched.error();
  EXPECT_EQ((*switched)["enabled"], true);
  // Read back from disk, since the answer above could be right while the file was not.
  EXPECT_TRUE(read_hotspot_state(env, home.path()).enabled);

  // Error 5 is EIO. The warning names the file that was saved, not the folder whose sync failed.
  const std::string warning = " was saved, but its folder could not be synced to disk: Input/output error (os error 5)";
  const auto lines = log.lines();
  for (const char* file : {"runtime-token", "hotspot.json"}) {
    const std::string line = "WARNING: " + (home.path() / file).string() + warning;
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  }
  // The ordinary success line must appear as well as the warning.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "runtime: API key rotated"), lines.end());
}

// Eight threads make 160 rotations. Saving and swapping must be one step with respect to other
// rotations: otherwise one thread could write the file last while another sets the memory last,
// and the next launch would load a key that clients were not given.
TEST(RotateApiKey, ConcurrentRotationsLeaveFileAndMemoryAgreeing) {
  testsupport::TempDir home;
  platform::FakeEnv env;
  auto state = make_state(env, home.path());
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // An ASSERT inside the lambda ends only that thread's work; the joins below still run.
      for (int j = 0; j < 20; ++j) ASSERT_TRUE(rotate_api_key(*state).ok());
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(read_text(home.path() / "runtime-token"), current_api_key(*state));
}

TEST(Hotspot, FileFormatAndStartupReading) {
  testsupport::TempDir home;
  platform::FakeEnv env;
  auto state = make_state(env, home.path(), {{"en0", "192.168.1.20"}});
  auto status = set_hotspot(*state, false);
  ASSERT_TRUE(status.ok());
  const std::string text = read_text(home.path() / "hotspot.json");
  // The timestamp is taken from the answer, which also proves that the answer and the file carry
  // the same one.
  const std::string at = (*status)["updated_at"].get<std::string>();
  // The exact bytes matter here: two-space indent, keys in alphabetical order and a final newline.
  EXPECT_EQ(text, "{\n  \"enabled\": false,\n  \"object\": \"hotspot\",\n  \"updated_at\": \"" + at + "\"\n}\n");
  EXPECT_EQ(mode_of(home.path() / "hotspot.json"), 0600u);
  EXPECT_EQ((*status)["listeners"], nlohmann::json::array());
  // Addresses are listed with their URLs even while the hotspot is off and has no listeners; the
  // :1 is the port from make_state.
  EXPECT_EQ((*status)["addresses"][0]["url"], "http://192.168.1.20:1");

  // Only a JSON boolean true switches the hotspot on, so the string "true" and the number 1 both
  // read as off. A non-string updated_at is dropped, and unparsable text gives the defaults
  // without an error.
  struct Case {
    std::string file;
    bool enabled;
    std::optional<std::string> updated_at;
  } cases[] = {
      {R"({"enabled": true, "updated_at": "x"})", true, "x"},
      {R"({"enabled": "true"})", false, std::nullopt},
      {R"({"enabled": 1, "updated_at": 5})", false, std::nullopt},
      {"not json", false, std::nullopt},
  };
  for (const auto& c : cases) {
    write_text(home.path() / "hotspot.json", c.file);
    const auto h = read_hotspot_state(env, home.path());
    EXPECT_EQ(h.enabled, c.enabled) << c.file;
    EXPECT_EQ(h.updated_at, c.updated_at) << c.file;
  }
  // Without a state folder there is nothing to read, and the answer is off.
  EXPECT_FALSE(read_hotspot_state(env, std::nullopt).enabled);
}

TEST(Hotspot, UnsavableStateChangesNothing) {
  testsupport::TempDir home;
  write_text(home.path() / "file", "x");
  platform::FakeEnv env;
  // The state folder is really a file, so the save must fail.
  auto state = make_state(env, home.path() / "file");
  auto r = set_hotspot(*state, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("hotspot state could not be saved: ", 0), 0u) << r.error();
  // Memory may change only after the save succeeds; otherwise the hotspot would be on now and off
  // after a restart.
  EXPECT_FALSE(state->hotspot.enabled);
}

TEST(ConnectionInfo, LocalOnlyWhileHotspotIsOffAndLanEndpointsByRank) {
  testsupport::TempDir home;
  platform::FakeEnv env;
  auto state = make_state(env, home.path(), {{"en1", "10.0.0.5"}, {"en0", "192.168.1.20"}});
  auto off = connection_info(*state);
  ASSERT_EQ(off["endpoints"].size(), 1u);
  EXPECT_EQ(off["qr"]["scope"], "local");
  // The key sits after the '#', a part of the URL that browsers do not send in the request.
  EXPECT_EQ(off["qr"]["text"], "http://127.0.0.1:1/connect#k=k0");
  // While off, the addresses that switching on would serve are still announced, but apart from the
  // endpoints.
  EXPECT_EQ(off["hotspot"]["would_serve"].size(), 2u);
  EXPECT_EQ(off["api_key_header"], "Authorization: Bearer <api_key>");

  // Listeners as the supervisor would record them (nothing is bound here).
  state->hotspot.enabled = true;
  state->listeners["10.0.0.5"] = ListenerEntry{"en1", std::nullopt, std::nullopt, std::make_shared<std::atomic<bool>>(), nullptr};
  state->listeners["192.168.1.20"] = ListenerEntry{"en0", std::nullopt, std::nullopt, std::make_shared<std::atomic<bool>>(), nullptr};
  // This entry carries an error and no stop flag, so it stands for a listener that failed. It must
  // not be offered to clients: the three endpoints are the local one and the two working
  // addresses.
  state->listeners["192.168.9.9"] = ListenerEntry{"en2", "in use", base::MonoTime{}, nullptr, nullptr};
  auto on = connection_info(*state);
  ASSERT_EQ(on["endpoints"].size(), 3u);
  EXPECT_EQ(on["endpoints"][1]["address"], "192.168.1.20");
  EXPECT_EQ(on["endpoints"][2]["address"], "10.0.0.5");
  // What a client on that network is given: every URL on the listener's origin, the key in the
  // connect link's fragment.
  EXPECT_EQ(on["endpoints"][2], nlohmann::json::parse(R"({"address":"10.0.0.5","base_url":"http://10.0.0.5:1/v1",
      "chat_url":"http://10.0.0.5:1/v1/chat/completions","connect_url":"http://10.0.0.5:1/connect#k=k0",
      "health_url":"http://10.0.0.5:1/healthz","iface":"en1","models_url":"http://10.0.0.5:1/v1/models",
      "origin":"http://10.0.0.5:1","reachable_from":"this network","scope":"lan"})"));
  // The code takes the best-ranked LAN endpoint once there is one, replacing the local link seen
  // while the hotspot was off.
  EXPECT_EQ(on["qr"]["text"], "http://192.168.1.20:1/connect#k=k0");
  EXPECT_EQ(on["qr"]["note"],
            "Scan with any phone camera on this network: the page shows the URL and key, ready to copy or paste.");
  for (auto& l : state->listeners) l.second.stop.reset();
}

namespace {

using Step = testsupport::FailingFileOps::Step;

// The fake machine, with file steps that fail at one step.
struct FailingFilesEnv : platform::ForwardingEnv {
  // Only file operations go to ops; everything else, random bytes included, is forwarded, so a
  // failure in these tests comes from the chosen file step.
  FailingFilesEnv(platform::Env& target, Step step) : ForwardingEnv(target), ops(step) {}
  base::FileOps& files() override { return ops; }
  testsupport::FailingFileOps ops;
};

}  // namespace

// A crash or a full disk at any step of saving leaves the old file or the new one, never a mix,
// no side file, memory agreeing with the disk, and the answer saying which.
TEST(StateFilesCrashSafety, RotationAndSwitchFailingAtAnyStepKeepTheOldFileOrTheNewAndSayWhich) {
  // Long enough and alphanumeric, so it is itself a valid stored key.
  const std::string old_key(48, 'a');
  const std::string old_hotspot = "{\"enabled\": false, \"object\": \"hotspot\", \"updated_at\": \"then\"}\n";
  for (const Step step : testsupport::FailingFileOps::kSteps) {
    const std::string row(testsupport::FailingFileOps::name(step));
    // True for the steps whose failure comes once the new file is already in place. Every
    // expectation below follows from it: the operation succeeds with the new content, or fails
    // with the old content untouched.
    const bool replaced = testsupport::FailingFileOps::replaces(step);
    testsupport::TempDir home;
    write_text(home.path() / "runtime-token", old_key);
    write_text(home.path() / "hotspot.json", old_hotspot);
    platform::FakeEnv fake;
    FailingFilesEnv env(fake, step);
    auto state = std::make_shared<RuntimeState>(env);
    state->state_dir = home.path();
    // Memory starts out equal to the file, so any disagreement later was caused by the operation.
    state->api_key = old_key;
    state->port = 1;  // nothing is bound

    auto rotated = rotate_api_key(*state);
    EXPECT_EQ(rotated.ok(), replaced) << row;
    if (rotated) {
      EXPECT_EQ(read_text(home.path() / "runtime-token"), *rotated) << row;
    } else {
      EXPECT_EQ(rotated.error().rfind("the new key could not be saved: ", 0), 0u) << row << ": " << rotated.error();
      EXPECT_EQ(read_text(home.path() / "runtime-token"), old_key) << row;
    }
    // Checked for both outcomes: a failed rotation must not leave clients using a key that the
    // next launch will not load.
    EXPECT_EQ(current_api_key(*state), read_text(home.path() / "runtime-token")) << row;

    // Uses the same failing environment, so the hotspot save meets the same step after the
    // rotation has already gone through it.
    auto switched = set_hotspot(*state, true);
    EXPECT_EQ(switched.ok(), replaced) << row;
    if (switched) {
      // Read through the plain fake, so the injected failure cannot affect the check itself.
      EXPECT_TRUE(read_hotspot_state(fake, home.path()).enabled) << row;
    } else {
      EXPECT_EQ(switched.error().rfind("hotspot state could not be saved: ", 0), 0u) << row << ": " << switched.error();
      EXPECT_EQ(read_text(home.path() / "hotspot.json"), old_hotspot) << row;
    }
    EXPECT_EQ(state->hotspot.enabled, replaced) << row;

    // The side names differ in form: the token has no extension and gains .tmp, while for the
    // hotspot .tmp takes the place of .json.
    for (const char* side : {"runtime-token.tmp", "hotspot.tmp"}) {
      EXPECT_FALSE(std::filesystem::exists(home.path() / side)) << row << ": " << side;
    }
  }
}

// At start-up a key that cannot be saved is still used, and the log says it changes at every
// launch; the file holds what it held before or the new key.
TEST(StateFilesCrashSafety, AStartUpKeyFailingToSaveAtAnyStepIsUsedAndLoggedSo) {
  for (const Step step : testsupport::FailingFileOps::kSteps) {
    const std::string row(testsupport::FailingFileOps::name(step));
    testsupport::TempDir home;
    // Five characters are too few for a plausible key, so each pass has to mint a new one and try
    // to save it.
    write_text(home.path() / "runtime-token", "short");
    platform::FakeEnv fake;
    FailingFilesEnv env(fake, step);
    app::testing::LogCapture log;
    auto key = load_api_key(env, home.path());
    // Unlike a rotation, which is refused when it cannot be saved, loading still succeeds, because
    // the runtime needs some key to start with.
    ASSERT_TRUE(key.ok()) << row;
    const auto lines = log.lines();
    const bool saved = std::find(lines.begin(), lines.end(), "runtime: new API key minted") != lines.end();
    const bool warned =
        std::find(lines.begin(), lines.end(),
                  "WARNING: runtime: API key could not be saved \xE2\x80\x94 it changes at every launch") != lines.end();
    EXPECT_EQ(saved, testsupport::FailingFileOps::replaces(step)) << row;
    // Exactly one of the two lines may appear; both or neither would leave the reader of the log
    // unsure whether the key lasts.
    EXPECT_NE(saved, warned) << row;
    // The log line and the disk must tell the same story: "minted" only when the file holds the
    // returned key, otherwise the old "short" is still there.
    EXPECT_EQ(read_text(home.path() / "runtime-token"), saved ? *key : std::string("short")) << row;
    EXPECT_FALSE(std::filesystem::exists(home.path() / "runtime-token.tmp")) << row;
  }
}
