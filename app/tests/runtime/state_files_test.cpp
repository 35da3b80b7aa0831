// The runtime's state files and the operations that change them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "app/src/runtime/connection_info.h"
#include "app/src/runtime/listeners.h"
#include "app/tests/shell/log_capture.h"
#include "tests/support/fsync_fault.h"
#include "tests/support/temp_dir.h"

using namespace app;
using testsupport::read_text;
using testsupport::write_text;

namespace {

std::shared_ptr<RuntimeState> make_state(const std::filesystem::path& dir,
                                         std::vector<LanAddress> interfaces = {}) {
  auto s = std::make_shared<RuntimeState>();
  s->state_dir = dir;
  s->random = system_random;
  s->api_key = "k0";
  s->port = 1;  // nothing is bound in these tests
  s->list_interfaces = [interfaces] { return interfaces; };
  return s;
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace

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
    const std::string key = load_api_key(dir, system_random);
    if (c.kept) {
      EXPECT_EQ(key + (c.stored.back() == '\n' ? "\n" : ""), c.stored);
      EXPECT_EQ(read_text(dir / "runtime-token"), c.stored) << "left as it is";
    } else {
      EXPECT_EQ(key.size(), 48u) << c.stored;
      EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
      EXPECT_EQ(read_text(dir / "runtime-token"), key);
      EXPECT_EQ(mode_of(dir / "runtime-token"), 0600u);
    }
  }
}

TEST(LoadApiKey, MintsIntoAPrivateStateDir) {
  testsupport::TempDir home;
  const auto dir = home.path() / "Library" / "Application Support" / "id";
  const std::string key = load_api_key(dir, system_random);
  EXPECT_EQ(read_text(dir / "runtime-token"), key);
  EXPECT_EQ(mode_of(dir), 0700u);
}

TEST(RotateApiKey, SavesBeforeSwappingAndSurvivesAFailingRandomSource) {
  testsupport::TempDir home;
  auto state = make_state(home.path());
  auto rotated = rotate_api_key(*state);
  ASSERT_TRUE(rotated.ok());
  EXPECT_EQ(current_api_key(*state), *rotated);
  EXPECT_EQ(read_text(home.path() / "runtime-token"), *rotated);

  state->random = [](std::uint8_t*, std::size_t) { return false; };
  auto failed = rotate_api_key(*state);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "runtime: system RNG unavailable");
  EXPECT_EQ(current_api_key(*state), *rotated);

  state->random = system_random;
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
  auto state = make_state(home.path());
  app::testing::LogCapture log;
  testsupport::FolderSyncFailure failing;

  auto rotated = rotate_api_key(*state);
  ASSERT_TRUE(rotated.ok()) << rotated.error();
  EXPECT_EQ(current_api_key(*state), *rotated);
  EXPECT_EQ(read_text(home.path() / "runtime-token"), *rotated);

  auto switched = set_hotspot(*state, true);
  ASSERT_TRUE(switched.ok()) << switched.error();
  EXPECT_EQ((*switched)["enabled"], true);
  EXPECT_TRUE(read_hotspot_state(home.path()).enabled);

  const std::string warning = " was saved, but its folder could not be synced to disk: Input/output error (os error 5)";
  const auto lines = log.lines();
  for (const char* file : {"runtime-token", "hotspot.json"}) {
    const std::string line = "WARNING: " + (home.path() / file).string() + warning;
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  }
  EXPECT_NE(std::find(lines.begin(), lines.end(), "runtime: API key rotated"), lines.end());
}

TEST(RotateApiKey, ConcurrentRotationsLeaveFileAndMemoryAgreeing) {
  testsupport::TempDir home;
  auto state = make_state(home.path());
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 20; ++j) ASSERT_TRUE(rotate_api_key(*state).ok());
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(read_text(home.path() / "runtime-token"), current_api_key(*state));
}

TEST(Hotspot, FileFormatAndStartupReading) {
  testsupport::TempDir home;
  auto state = make_state(home.path(), {{"en0", "192.168.1.20"}});
  auto status = set_hotspot(*state, false);
  ASSERT_TRUE(status.ok());
  const std::string text = read_text(home.path() / "hotspot.json");
  const std::string at = (*status)["updated_at"].get<std::string>();
  EXPECT_EQ(text, "{\n  \"enabled\": false,\n  \"object\": \"hotspot\",\n  \"updated_at\": \"" + at + "\"\n}\n");
  EXPECT_EQ(mode_of(home.path() / "hotspot.json"), 0600u);
  EXPECT_EQ((*status)["listeners"], nlohmann::json::array());
  EXPECT_EQ((*status)["addresses"][0]["url"], "http://192.168.1.20:1");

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
    const auto h = read_hotspot_state(home.path());
    EXPECT_EQ(h.enabled, c.enabled) << c.file;
    EXPECT_EQ(h.updated_at, c.updated_at) << c.file;
  }
  EXPECT_FALSE(read_hotspot_state(std::nullopt).enabled);
}

TEST(Hotspot, UnsavableStateChangesNothing) {
  testsupport::TempDir home;
  write_text(home.path() / "file", "x");
  auto state = make_state(home.path() / "file");
  auto r = set_hotspot(*state, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("hotspot state could not be saved: ", 0), 0u) << r.error();
  EXPECT_FALSE(state->hotspot.enabled);
}

TEST(ConnectionInfo, LocalOnlyWhileHotspotIsOffAndLanEndpointsByRank) {
  testsupport::TempDir home;
  auto state = make_state(home.path(), {{"en1", "10.0.0.5"}, {"en0", "192.168.1.20"}});
  auto off = connection_info(*state);
  ASSERT_EQ(off["endpoints"].size(), 1u);
  EXPECT_EQ(off["qr"]["scope"], "local");
  EXPECT_EQ(off["qr"]["text"], "http://127.0.0.1:1/connect#k=k0");
  EXPECT_EQ(off["hotspot"]["would_serve"].size(), 2u);
  EXPECT_EQ(off["api_key_header"], "Authorization: Bearer <api_key>");

  // Listeners as the supervisor would record them (nothing is bound here).
  state->hotspot.enabled = true;
  state->listeners["10.0.0.5"] = ListenerEntry{"en1", std::nullopt, std::nullopt, std::make_shared<std::atomic<bool>>(), nullptr};
  state->listeners["192.168.1.20"] = ListenerEntry{"en0", std::nullopt, std::nullopt, std::make_shared<std::atomic<bool>>(), nullptr};
  state->listeners["192.168.9.9"] = ListenerEntry{"en2", "in use", base::MonoTime{}, nullptr, nullptr};
  auto on = connection_info(*state);
  ASSERT_EQ(on["endpoints"].size(), 3u);
  EXPECT_EQ(on["endpoints"][1]["address"], "192.168.1.20");
  EXPECT_EQ(on["endpoints"][2]["address"], "10.0.0.5");
  EXPECT_EQ(on["qr"]["text"], "http://192.168.1.20:1/connect#k=k0");
  EXPECT_EQ(on["qr"]["note"],
            "Scan with any phone camera on this network: the page shows the URL and key, ready to copy or paste.");
  for (auto& l : state->listeners) l.second.stop.reset();
}
