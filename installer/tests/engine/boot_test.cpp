#include "installer/src/engine/boot.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "installer/src/engine/boot_components.h"
#include "installer/src/engine/boot_live_manifest.h"
#include "installer/src/manifest/embedded_manifest.h"
#include "installer/src/manifest/manifest_reader.h"
#include "installer/src/manifest/manifest_writer.h"
#include "installer/tests/support/fake_sysctl.h"
#include "installer/tests/support/recording_sink.h"
#include "platform/env/fake_env.h"
#include "tests/support/eventually.h"
#include "tests/support/off_machine_proxy.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"

namespace installer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using installertest::RecordingSink;
using nlohmann::json;
using testsupport::eventually;
using testsupport::http_answer;
using testsupport::ScriptedConnection;
using testsupport::SeenRequest;

// The smallest manifest of this edition; tests add requirements and components.
json test_manifest() {
  return json{{"schema", 1},
              {"release", "test-1"},
              {"platform", {{"id", "mac-m1"}, {"name", "Q"}, {"os", "macos"}, {"channel", "M1+"}}},
              {"remote", {{"base", "https://installers.corvantis.example/q/"}}},
              {"components", json::array()}};
}

json component(std::string id, json artifacts) {
  return json{{"id", std::move(id)}, {"name", "N"}, {"artifacts", std::move(artifacts)}};
}

std::string head_answer(int status, std::optional<std::uint64_t> length) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") + "\r\n";
  if (length) out += "Content-Length: " + std::to_string(*length) + "\r\n";
  return out + "\r\n";
}

class BootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(payload_dir);
    env.vars = {{"CORVANTIS_SANDBOX", sandbox.string()}, {"CORVANTIS_INSTALLERS_URL", feed.url("/feed")}};
    env.cpu_info = {"Fake CPU", 4};
    env.disk_list = {{"/", "ext4", 1'000'000'000'000, 400'000'000'000}};
  }
  // A fresh engine (and sink) over `manifest`, or over the compiled-in manifest.
  void start(const std::optional<json>& manifest = std::nullopt) {
    Manifest m = load_embedded_manifest();
    if (manifest) {
      auto read = read_manifest_json(manifest->dump());
      ASSERT_TRUE(read.ok()) << read.error();
      m = std::move(*read);
    }
    sink = std::make_shared<RecordingSink>();
    auto built = build_engine_context({runtime, env}, std::move(m),
                                      PayloadLocations{PayloadLocations::Folder{payload_dir.string()}}, sink, false);
    ASSERT_TRUE(built.ok());
    engine = *built;
  }
  json boot() {
    auto r = runtime.block_on(engine_boot(engine));
    EXPECT_TRUE(r.ok());
    return r.ok() ? boot_json(*r) : json();
  }
  void serve(testsupport::ScriptedServer::Handler handler) { feed.set_handler(std::move(handler)); }
  std::string release_now() { return manifest_snapshot(*engine).release; }

  installertest::FakeSysctl sysctl;  // before any thread
  testsupport::TempDir root{"qb-boot"};
  const fs::path sandbox = root.path() / "sb";
  const fs::path payload_dir = root.path() / "payload";
  platform::FakeEnv env;
  testsupport::ScriptedServer feed{[](const SeenRequest&, ScriptedConnection& c) {
    c.write(http_answer(404, "Not Found", {}, "no such file"));
  }};
  base::async::TaskRunner runtime{{.workers = 2, .blocking_threads = 8, .clock = env.fake_clock}};
  std::shared_ptr<RecordingSink> sink;
  std::shared_ptr<Engine> engine;
};

TEST_F(BootTest, OfflineTheRecordDescribesTheCompiledInEditionWithKeysInOrderAndNullsForWhatIsUnknown) {
  env.vars["CORVANTIS_OFFLINE"] = "";
  env.vars["CORVANTIS_AUTOPLAY"] = "";
  testsupport::write_text(payload_dir / "c.bin", "7 bytes");
  json m = test_manifest();
  m["requirements"] = {{"minRamGb", 8}};
  m["components"] = {
      {{"id", "app"}, {"name", "App"}, {"required", true},
       {"artifacts", {{{"file", "App.dmg"}, {"method", "dmg"}, {"size", 1000}, {"label", "App 1"}}}}},
      component("carried", {{{"file", "c.bin"}, {"method", "zip"}}}),
  };
  start(m);
  json got = boot();

  EXPECT_TRUE(feed.requests().empty());
  EXPECT_TRUE(sink->events().empty());
  EXPECT_EQ(got["manifest"], manifest_to_json(manifest_snapshot(*engine)));
  EXPECT_EQ(got["manifest"]["release"], "test-1");
  got.erase("manifest");
  const std::string sb = sandbox.string();
  EXPECT_EQ(got.dump(),
            R"({"autoplay":true,"cacheFreeGb":400.0,"components":[)"
            R"({"bundled":0,"download":1000,"fits":true,"id":"app","installed":false,"recommended":true,)"
            R"("sources":[{"file":"App.dmg","label":"App 1","size":1000,"source":"remote"}]},)"
            R"({"bundled":7,"download":0,"fits":true,"id":"carried","installed":false,"recommended":true,)"
            R"("sources":[{"file":"c.bin","label":null,"size":7,"source":"bundled"}]}],)"
            R"("dirs":{"cache":")" + sb + R"(/cache/Corvantis/installer","claude":")" + sb +
                R"(/home/.claude","config":")" + sb + R"(/config/Corvantis","data":")" + sb +
                R"(/data/Corvantis","home":")" + sb + R"(/home","models":")" + sb +
                R"(/data/Corvantis/models","payload":")" + payload_dir.string() + R"("},)"
            R"("eligibility":{"issues":[],"ok":true,"suggest":null},"payload":")" + payload_dir.string() +
                R"(","platformId":"mac-m1",)"
            R"("profile":{"appleChip":null,"appleGen":null,"arch":"aarch64","cores":4,"cpu":"Fake CPU",)"
            R"("diskFreeGb":400.0,"diskTotalGb":1000.0,"gpus":[],"hostname":"fake-host","isDgx":false,)"
            R"("os":"macos","osVersion":"MacOS 14.5 ","ramGb":16.0},"version":"1.0.0"})");
}

TEST_F(BootTest, ALiveManifestThatFitsReplacesTheManifestAndMovesTheModelsFolderAfterTheProbe) {
  // The old models folder lies on its own disk; the new one would be on "/".
  fs::create_directories(sandbox / "data");
  env.disk_list.push_back({fs::canonical(sandbox / "data").string(), "xfs", 3'000'000'000'000, 2'500'000'000'000});
  json live = test_manifest();
  live["release"] = "2026.11.01-live";
  live["locations"] = {{"models", "{home}/LiveModels"}};
  live["components"] = {component("fresh", json::array())};
  serve([&](const SeenRequest& r, ScriptedConnection& c) {
    c.write(r.target == "/feed/M1+/manifest.json" ? http_answer(200, "OK", {}, live.dump())
                                                  : http_answer(404, "Not Found", {}, ""));
  });
  start();
  env.fake_clock->advance(250ms);
  const json got = boot();

  ASSERT_EQ(feed.requests().size(), 1u);
  EXPECT_EQ(feed.requests()[0].method, "GET");
  EXPECT_EQ(feed.requests()[0].header("User-Agent"), "CorvantisInstaller/1.0.0");
  EXPECT_EQ(sink->dumps("engine:log"),
            (std::vector<std::string>{R"({"comp":null,"level":"info","t":250,"text":)"
                                      R"("Using live manifest 2026.11.01-live from the Corvantis installer feed"})"}));
  EXPECT_EQ(got["manifest"]["release"], "2026.11.01-live");
  EXPECT_EQ(release_now(), "2026.11.01-live");
  EXPECT_EQ(got["components"].size(), 1u);
  EXPECT_EQ(got["components"][0]["id"], "fresh");
  EXPECT_EQ(got["dirs"]["models"], sandbox.string() + "/home/LiveModels");
  EXPECT_EQ(paths_snapshot(*engine).models, sandbox.string() + "/home/LiveModels");
  EXPECT_EQ(got["profile"]["diskFreeGb"], 2500.0);  // measured before the switch
  EXPECT_EQ(got["cacheFreeGb"], 400.0);
}

// A manifest that arrived and is not taken is said in one line with the reason, and so is an
// error status or a request that failed (no manifest came).
TEST_F(BootTest, ALiveManifestOfAnotherEditionOrSchemaOrABadOrHugeBodyIsRefusedAndAnErrorOrNoAnswerIsSaidInOneLine) {
  json fine = test_manifest();
  fine["release"] = "live";
  json other_id = fine;
  other_id["platform"]["id"] = "mac-m5";
  json other_schema = fine;
  other_schema["schema"] = 2;
  json no_remote = fine;
  no_remote.erase("remote");
  const std::string twice = R"({"schema": 1, "schema": 1,)" + fine.dump().substr(1);
  const auto body = [](std::string text) {
    return [text](ScriptedConnection& c) { c.write(http_answer(200, "OK", {}, text)); };
  };
  struct Case {
    const char* name;
    std::function<void(ScriptedConnection&)> answer;
    std::string why;  // after "Live manifest "
  } cases[] = {
      {"another platform id", body(other_id.dump()), "refused: it is for platform \"mac-m5\", not \"mac-m1\""},
      {"another schema", body(other_schema.dump()), "refused: its schema is 2, not 1"},
      {"status 404", [&](ScriptedConnection& c) { c.write(http_answer(404, "Not Found", {}, fine.dump())); },
       "not used: the feed answered HTTP 404"},
      {"status 500", [&](ScriptedConnection& c) { c.write(http_answer(500, "Oops", {}, fine.dump())); },
       "not used: the feed answered HTTP 500"},
      {"no answer", [&](ScriptedConnection& c) { c.close(); }, "not used: asking the feed failed: Empty reply from server"},
      {"not JSON", body("<html>the feed is down</html>"), "refused: it is not a manifest: expected value at line 1 column 1"},
      {"a required key missing", body(no_remote.dump()),
       "refused: it is not a manifest: missing field `remote` at line 1 column 112"},
      {"a key given twice", body(twice), "refused: it is not a manifest: duplicate field `schema` at line 1 column 24"},
      {"a sound manifest padded past the size cap, without a length",
       [&](ScriptedConnection& c) {
         const auto chunk = [&](const std::string& bytes) {
           char size[32];
           std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
           return c.write(size + bytes + "\r\n");
         };
         c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
         if (!chunk(fine.dump())) return;
         const std::string blanks(1024 * 1024, ' ');
         for (int i = 0; i < 5; ++i) {
           if (!chunk(blanks)) return;
         }
         c.write("0\r\n\r\n");
       },
       "refused: it is larger than 4194304 bytes"},
  };
  const std::string compiled_in = load_embedded_manifest().release;
  std::size_t asked = 0;
  for (const auto& c : cases) {
    serve([&](const SeenRequest&, ScriptedConnection& conn) { c.answer(conn); });
    start();
    const json got = boot();
    EXPECT_EQ(feed.requests().size(), ++asked) << c.name;
    EXPECT_EQ(got["manifest"]["release"], compiled_in) << c.name;
    EXPECT_EQ(release_now(), compiled_in) << c.name;
    const json line = {{"comp", nullptr}, {"level", "warn"}, {"t", 0},
                       {"text", "Live manifest " + c.why + "; the built-in manifest stays"}};
    EXPECT_EQ(sink->dumps("engine:log"), std::vector<std::string>{line.dump()}) << c.name;
  }
}

TEST_F(BootTest, ALiveManifestLaterThanTheFeedsTimeLimitIsDroppedAndThatIsSaid) {
  json m = test_manifest();
  m["remote"]["timeoutMs"] = 300;
  serve([](const SeenRequest&, ScriptedConnection& c) {
    while (!c.stopping()) c.pause(20);  // answers never
  });
  start(m);
  auto h = runtime.spawn(engine_boot(engine));
  ASSERT_TRUE(eventually([&] { return feed.requests().size() == 1; }));
  env.fake_clock->advance(299ms);
  EXPECT_FALSE(h.wait_for(50ms).has_value());
  env.fake_clock->advance(2ms);
  const auto r = h.wait_for(10s);
  ASSERT_TRUE(r && r->ok());
  EXPECT_EQ(boot_json(**r)["manifest"]["release"], "test-1");
  EXPECT_EQ(sink->dumps("engine:log"),
            std::vector<std::string>{R"({"comp":null,"level":"warn","t":301,"text":"Live manifest not used: the feed )"
                                     R"(did not answer within 300 ms; the built-in manifest stays"})"});
}

TEST_F(BootTest, APlainHttpFeedOnAnotherMachineIsNotAskedAndTheRefusalIsLoggedWithoutItsUserPart) {
  env.vars["CORVANTIS_INSTALLERS_URL"] = "http://reader:secret@feed.example/q";
  start();
  env.fake_clock->advance(40ms);
  const json got = boot();
  EXPECT_EQ(sink->dumps("engine:log"),
            (std::vector<std::string>{
                R"({"comp":null,"level":"warn","t":40,"text":"Live manifest refused: http://feed.example is plain )"
                R"(http to another machine (only https, or http from this machine, is accepted); the built-in )"
                R"(manifest stays"})"}));
  EXPECT_EQ(got["manifest"]["release"], load_embedded_manifest().release);
}

// Every redirect hop of the feed is judged before it is asked: plain http to another machine is
// refused and logged without a request leaving the machine, also after a hop that stays on it.
TEST_F(BootTest, AFeedsRedirectToPlainHttpOnAnotherMachineIsRefusedBeforeItIsAsked) {
  json live = test_manifest();
  live["release"] = "via-redirect";
  struct Case {
    const char* name;
    std::map<std::string, std::string> hops;  // target on the feed -> Location
    std::vector<std::string> asked;           // what the feed saw
    std::string refused;                      // the refused hop's origin
  } cases[] = {
      {"straight off the machine",
       {{"/feed/M1+/manifest.json", "http://10.254.253.252:8080/m.json"}},
       {"/feed/M1+/manifest.json"},
       "http://10.254.253.252"},
      {"off the machine after a hop on it",
       {{"/feed/M1+/manifest.json", "/moved/manifest.json"}, {"/moved/manifest.json", "http://mirror.example/m.json"}},
       {"/feed/M1+/manifest.json", "/moved/manifest.json"},
       "http://mirror.example"},
  };
  for (const auto& c : cases) {
    serve([&](const SeenRequest& r, ScriptedConnection& conn) {
      const auto hop = c.hops.find(r.target);
      conn.write(hop != c.hops.end() ? http_answer(302, "Found", {{"Location", hop->second}}, "")
                                     : http_answer(200, "OK", {}, live.dump()));
    });
    const std::size_t before = feed.requests().size();
    start();
    std::optional<testsupport::OffMachineProxy> offsite(std::in_place);
    const json got = boot();
    const auto seen = offsite->seen();
    offsite.reset();

    EXPECT_EQ(seen, std::vector<std::string>{}) << c.name;
    std::vector<std::string> asked;
    for (const auto& r : feed.requests()) asked.push_back(r.target);
    asked.erase(asked.begin(), asked.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(asked, c.asked) << c.name;
    const json line = {{"comp", nullptr}, {"level", "warn"}, {"t", 0},
                       {"text", "Live manifest refused: the feed redirected to " + c.refused +
                                    " is plain http to another machine (only https, or http from this machine, is "
                                    "accepted); the built-in manifest stays"}};
    EXPECT_EQ(sink->dumps("engine:log"), std::vector<std::string>{line.dump()}) << c.name;
    EXPECT_EQ(got["manifest"]["release"], load_embedded_manifest().release) << c.name;
  }
}

TEST_F(BootTest, SizesTheManifestLeavesOutAreProbedByHeadAndEachSourceCountsWhereItBelongs) {
  const std::string base = feed.url("");
  const std::string sha(64, 'a');
  const fs::path cache = sandbox / "cache/Corvantis/installer/M1+";
  testsupport::write_text(cache / "done.pkg", "12345");
  testsupport::write_text(cache / "done.pkg.ok", sha + "\n");
  testsupport::write_text(sandbox / "home/models/in-place.bin", "abc");
  json m = test_manifest();
  m["components"] = {
      component("mixed", {{{"file", "sized.bin"}, {"method", "zip"}, {"size", 1000}},
                          {{"file", "approx.bin"}, {"method", "zip"}, {"approxSize", 500}},
                          {{"file", "probed.bin"}, {"method", "zip"}}}),
      component("mirrored", {{{"file", "m.bin"},
                              {"method", "zip"},
                              {"url", base + "/gone/m.bin"},
                              {"mirrors", {"", base + "/mirror/m.bin"}}}}),
      component("lost", {{{"file", "lost.bin"}, {"method", "zip"}}}),
      component("present", {{{"file", "done.pkg"}, {"method", "pkg"}, {"size", 5}, {"sha256", sha}},
                            {{"file", "in-place.bin"}, {"method", "store"}, {"dest", "{home}/models"}}}),
      component("staged", {{{"file", "new.bin"}, {"method", "store"}, {"dest", "{home}/store"}, {"size", 9}}}),
  };
  serve([](const SeenRequest& r, ScriptedConnection& c) {
    if (r.method != "HEAD") {
      c.write(http_answer(404, "Not Found", {}, ""));
    } else if (r.target == "/feed/M1+/probed.bin") {
      c.write(head_answer(200, 120));
    } else if (r.target == "/mirror/m.bin") {
      c.write(head_answer(200, 300));
    } else {
      c.write(head_answer(404, std::nullopt));
    }
  });
  start(m);
  const json got = boot();

  EXPECT_EQ(got["components"][0].dump(),
            R"({"bundled":0,"download":1620,"fits":true,"id":"mixed","installed":false,"recommended":true,)"
            R"("sources":[{"file":"sized.bin","label":null,"size":1000,"source":"remote"},)"
            R"({"file":"approx.bin","label":null,"size":500,"source":"remote"},)"
            R"({"file":"probed.bin","label":null,"size":null,"source":"remote"}]})");
  EXPECT_EQ(got["components"][1].dump(),
            R"({"bundled":0,"download":300,"fits":true,"id":"mirrored","installed":false,"recommended":true,)"
            R"("sources":[{"file":"m.bin","label":null,"size":null,"source":"remote"}]})");
  EXPECT_EQ(got["components"][2].dump(),
            R"({"bundled":0,"download":0,"fits":true,"id":"lost","installed":false,"recommended":true,)"
            R"("sizeUnknown":true,"sources":[{"file":"lost.bin","label":null,"size":null,"source":"remote"}]})");
  EXPECT_EQ(got["components"][3].dump(),
            R"({"bundled":0,"download":0,"fits":true,"id":"present","installed":false,"recommended":true,)"
            R"("sources":[{"file":"done.pkg","label":null,"size":5,"source":"cached"},)"
            R"({"file":"in-place.bin","label":null,"size":null,"source":"installed"}]})");
  EXPECT_EQ(got["components"][4]["download"], 9);
  EXPECT_TRUE(fs::is_directory(sandbox / "home/store/.installer"));

  std::multiset<std::string> heads;
  for (const auto& r : feed.requests()) {
    if (r.method == "HEAD") {
      heads.insert(r.target);
      EXPECT_EQ(r.header("User-Agent"), "CorvantisInstaller/1.0.0");
    }
  }
  EXPECT_EQ(heads, (std::multiset<std::string>{"/feed/M1+/lost.bin", "/feed/M1+/probed.bin", "/gone/m.bin",
                                               "/mirror/m.bin"}));
}

// A size probe is held to the rules of the download it stands for: without a SHA-256, plain http
// to another machine is not asked, neither as the URL nor as a redirect hop.
TEST_F(BootTest, ASizeProbeNeverLeavesTheMachineWhereTheDownloadMayNot) {
  const std::string base = feed.url("");
  const std::string sha(64, 'a');
  json m = test_manifest();
  m["components"] = {
      component("redirected", {{{"file", "a.bin"}, {"method", "zip"}, {"url", base + "/away/a.bin"}}}),
      component("plain", {{{"file", "c.bin"}, {"method", "zip"}, {"url", "http://files.invalid/c.bin"}}}),
      component("summed", {{{"file", "b.bin"}, {"method", "zip"}, {"url", base + "/away/b.bin"}, {"sha256", sha}}}),
  };
  serve([](const SeenRequest& r, ScriptedConnection& c) {
    if (r.method == "HEAD" && r.target.starts_with("/away/")) {
      c.write(http_answer(302, "Found", {{"Location", "http://files.invalid/" + r.target.substr(6)}}, ""));
    } else {
      c.write(http_answer(404, "Not Found", {}, ""));
    }
  });
  start(m);
  std::optional<testsupport::OffMachineProxy> offsite(std::in_place);
  const json got = boot();
  const auto seen = offsite->seen();
  offsite.reset();
  EXPECT_EQ(seen, (std::vector<std::string>{"HEAD http://files.invalid/b.bin"}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(got["components"][i]["sizeUnknown"], true) << i;
}

TEST_F(BootTest, ASizeProbeGivesEachCandidateURLOneAndAHalfSeconds) {
  env.vars["CORVANTIS_OFFLINE"] = "1";
  const std::string base = feed.url("");
  json m = test_manifest();
  m["components"] = {component(
      "slow", {{{"file", "s.bin"}, {"method", "zip"}, {"url", base + "/stall/s.bin"}, {"mirrors", {base + "/fast/s.bin"}}}})};
  serve([](const SeenRequest& r, ScriptedConnection& c) {
    if (r.target == "/stall/s.bin") {
      while (!c.stopping()) c.pause(20);
      return;
    }
    c.write(head_answer(r.target == "/fast/s.bin" ? 200 : 404, 64));
  });
  start(m);
  auto h = runtime.spawn(engine_boot(engine));
  ASSERT_TRUE(eventually([&] { return feed.requests().size() == 1; }));
  env.fake_clock->advance(1499ms);
  EXPECT_FALSE(h.wait_for(50ms).has_value());
  env.fake_clock->advance(2ms);
  const auto r = h.wait_for(10s);
  ASSERT_TRUE(r && r->ok());
  const json booted = boot_json(**r);
  EXPECT_EQ(booted["components"][0]["download"], 64);
  EXPECT_FALSE(booted["components"][0].contains("sizeUnknown"));
}

TEST_F(BootTest, AnAppleChipOutOfRangeNoNvidiaGpuAndTooLittleMemoryAreTheIssuesInOrder) {
  env.vars["CORVANTIS_OFFLINE"] = "";
  env.memory = 7945689498ull;  // 7.4 GiB
  env.program_handler = [](const base::ProcessRequest& req) { return base::run_process(req); };
  sysctl.answer("Apple M5");
  json m = test_manifest();
  m["requirements"] = {{"minRamGb", 8}, {"appleGenMax", 4}, {"otherwiseSuggest", "mac-m5"}, {"gpu", "nvidia"}};
  m["components"] = {
      {{"id", "big"}, {"name", "B"}, {"minVramGb", 5.2}, {"artifacts", json::array()}},
      {{"id", "small"}, {"name", "S"}, {"minVramGb", 5.1}, {"artifacts", json::array()}},
  };
  start(m);
  const json got = boot();
  EXPECT_EQ(got["eligibility"].dump(),
            R"({"issues":["This edition is tuned for a different Apple chip than your Apple M5",)"
            R"("No NVIDIA GPU detected","7 GB memory detected; 8 GB is the minimum"],"ok":false,"suggest":"mac-m5"})");
  EXPECT_EQ(got["profile"]["appleGen"], 5);
  EXPECT_EQ(got["components"][0]["fits"], false);  // 0.7 x 7.4 = 5.18 GB of unified memory
  EXPECT_EQ(got["components"][1]["fits"], true);
  EXPECT_EQ(got["components"][0]["installed"], true);  // nothing to install
  EXPECT_EQ(sysctl.calls(), (std::vector<std::string>{"-n machdep.cpu.brand_string"}));
}

Profile profile_with(double ram, std::optional<std::uint32_t> gen, std::vector<GpuInfo> gpus = {}, bool dgx = false) {
  Profile p;
  p.ram_gb = ram;
  p.apple_gen = gen;
  if (gen) p.apple_chip = "Apple M" + std::to_string(*gen);
  p.gpus = std::move(gpus);
  p.is_dgx = dgx;
  return p;
}

TEST(ComponentFits, MemoryWithHalfAGigabyteToSpareAndGraphicsMemoryByKind) {
  const auto needs = [](std::optional<double> ram, std::optional<double> vram) {
    Component c;
    c.min_ram_gb = ram;
    c.min_vram_gb = vram;
    return c;
  };
  const Profile gpu8 = profile_with(32, std::nullopt, {{"iGPU", std::nullopt}, {"RTX", 8.0}});
  struct Case {
    const char* name;
    Component c;
    Profile p;
    bool fits;
  } cases[] = {
      {"no needs", needs({}, {}), profile_with(1, {}), true},
      {"7.6 of 8", needs(8, {}), profile_with(7.6, {}), true},
      {"7.4 of 8", needs(8, {}), profile_with(7.4, {}), false},
      {"apple 16: 11 of 11.2", needs({}, 11), profile_with(16, 3), true},
      {"apple 16: 12 of 11.2", needs({}, 12), profile_with(16, 3), false},
      {"dgx 128: 89 of 89.6", needs({}, 89), profile_with(128, {}, {}, true), true},
      {"gpu 8: 8", needs({}, 8), gpu8, true},
      {"gpu 8: 8.5", needs({}, 8.5), gpu8, false},
      {"no gpu memory: 0.3", needs({}, 0.3), profile_with(64, {}, {{"GPU", std::nullopt}}), true},
      {"no gpu memory: 0.5", needs({}, 0.5), profile_with(64, {}, {{"GPU", std::nullopt}}), false},
      {"memory fails though graphics fits", needs(64, 1), profile_with(16, 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(component_fits(c.c, c.p), c.fits) << c.name;
}

TEST(Recommended, UngroupedWhenRequiredOrDefaultAndFittingGroupedOnlyTheFirstDefaultThatFits) {
  struct Comp {
    const char* id;
    std::optional<std::string> group;
    bool required, is_default, fits, recommended;
  } comps[] = {
      {"required-misfit", {}, true, false, false, true},
      {"default-fits", {}, false, true, true, true},
      {"default-misfit", {}, false, true, false, false},
      {"optional-fits", {}, false, false, true, false},
      {"g1-misfit", "g", false, true, false, false},
      {"g2-fits", "g", false, true, true, true},
      {"g3-fits", "g", false, true, true, false},
      {"h-required-misfit", "h", true, true, false, false},
      {"h-not-default", "h", false, false, true, false},
      {"h-fits", "h", false, true, true, true},
  };
  std::vector<Component> components;
  std::vector<ComponentInfo> rows;
  for (const auto& c : comps) {
    Component comp;
    comp.id = c.id;
    comp.group = c.group;
    comp.required = c.required;
    comp.is_default = c.is_default;
    components.push_back(comp);
    ComponentInfo row;
    row.fits = c.fits;
    rows.push_back(row);
  }
  mark_recommended(rows, components);
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].recommended, comps[i].recommended) << comps[i].id;
}

TEST(Eligibility, ChecksTheChipRangeANvidiaGpuAndMemoryInOrder) {
  const auto req = [](auto fill) {
    Requirements r;
    fill(r);
    return r;
  };
  const Requirements gen_max_4 = req([](Requirements& r) {
    r.apple_gen_max = 4;
    r.otherwise_suggest = "mac-m5";
  });
  const Requirements gen_min_5 = req([](Requirements& r) { r.apple_gen_min = 5; });
  const Requirements nvidia = req([](Requirements& r) { r.gpu = "nvidia"; });
  const Requirements upper_nvidia = req([](Requirements& r) { r.gpu = "NVIDIA"; });
  const Requirements ram_8 = req([](Requirements& r) { r.min_ram_gb = 8; });
  const Requirements ram_8_5 = req([](Requirements& r) { r.min_ram_gb = 8.5; });
  struct Case {
    const char* name;
    Profile p;
    Requirements r;
    std::vector<std::string> issues;
    std::optional<std::string> suggest;
  } cases[] = {
      {"M5 above a maximum of 4", profile_with(16, 5), gen_max_4,
       {"This edition is tuned for a different Apple chip than your Apple M5"}, "mac-m5"},
      {"M4 within", profile_with(16, 4), gen_max_4, {}, {}},
      {"M5 at a minimum of 5", profile_with(16, 5), gen_min_5, {}, {}},
      {"M4 below a minimum of 5, no suggestion", profile_with(16, 4), gen_min_5,
       {"This edition is tuned for a different Apple chip than your Apple M4"}, {}},
      {"no Apple chip is not judged", profile_with(16, {}), gen_min_5, {}, {}},
      {"no NVIDIA", profile_with(16, {}, {{"Radeon", 8.0}}), nvidia, {"No NVIDIA GPU detected"}, {}},
      {"an NVIDIA name in any case", profile_with(16, {}, {{"nViDiA RTX", 8.0}}), nvidia, {}, {}},
      {"a GB10", profile_with(16, {}, {{"Grace GB10", std::nullopt}}), nvidia, {}, {}},
      {"a gb10 in lower case is not one", profile_with(16, {}, {{"gb10", {}}}), nvidia, {"No NVIDIA GPU detected"}, {}},
      {"NVIDIA in capitals asks for nothing", profile_with(16, {}), upper_nvidia, {}, {}},
      {"7.6 of 8", profile_with(7.6, {}), ram_8, {}, {}},
      {"7.5 of 8", profile_with(7.5, {}), ram_8, {}, {}},
      {"7.4 of 8", profile_with(7.4, {}), ram_8, {"7 GB memory detected; 8 GB is the minimum"}, {}},
      {"6.5 of 8: a half goes to the even number", profile_with(6.5, {}), ram_8,
       {"6 GB memory detected; 8 GB is the minimum"}, {}},
      {"7.5 of 8.5: both halves go to the even number", profile_with(7.5, {}), ram_8_5,
       {"8 GB memory detected; 8 GB is the minimum"}, {}},
      {"2.5 of 8.5", profile_with(2.5, {}), ram_8_5, {"2 GB memory detected; 8 GB is the minimum"}, {}},
  };
  for (const auto& c : cases) {
    const Eligibility e = judge_eligibility(c.p, c.r);
    EXPECT_EQ(e.issues, c.issues) << c.name;
    EXPECT_EQ(e.suggest, c.suggest) << c.name;
    EXPECT_EQ(e.ok(), c.issues.empty()) << c.name;
  }
  Requirements all = gen_max_4;
  all.gpu = "nvidia";
  all.min_ram_gb = 8;
  EXPECT_EQ(judge_eligibility(profile_with(4, 5), all).issues,
            (std::vector<std::string>{"This edition is tuned for a different Apple chip than your Apple M5",
                                      "No NVIDIA GPU detected", "4 GB memory detected; 8 GB is the minimum"}));
}

TEST(FeedRefusal, TakesHttpsAndPlainHttpOnlyFromThisMachine) {
  struct Case {
    const char* url;
    std::optional<std::string> why;
  } cases[] = {
      {"https://installers.corvantis.example/q/M1+/manifest.json", std::nullopt},
      {"HTTPS://Installers.Example/q/", std::nullopt},
      {"http://127.0.0.1:8080/feed/M1+/manifest.json", std::nullopt},
      {"http://127.3.2.1/x", std::nullopt},
      {"http://localhost:9/x", std::nullopt},
      {"http://LOCALHOST/x", std::nullopt},
      {"http://[::1]:9/x", std::nullopt},
      {"http://feed.example/q/M1+/manifest.json", "http://feed.example is plain http to another machine"},
      {"http://user:secret@Feed.Example:8080/q?token=t", "http://feed.example is plain http to another machine"},
      {"feed.example/q/manifest.json", "http://feed.example is plain http to another machine"},
      {"http://127.0.0.1.nip.example/x", "http://127.0.0.1.nip.example is plain http to another machine"},
      {"http://localhost.example/x", "http://localhost.example is plain http to another machine"},
      {"http://10.0.0.1/x", "http://10.0.0.1 is plain http to another machine"},
      {"http://[::2]/x", "http://[::2] is plain http to another machine"},
      {"ftp://feed.example/x", "ftp://feed.example is not https"},
      {"/M1+/manifest.json", std::nullopt},  // not a URL at all: the request fails by itself
  };
  for (const auto& c : cases) EXPECT_EQ(feed_refusal(c.url), c.why) << c.url;
}

TEST(PayloadSummary, NamesTheExecutableAndItsEmbeddedFilesOrThePayloadFolder) {
  PayloadLocations::Overlay overlay{"/opt/q/corvantis-platform-installer", {}};
  overlay.table["a"] = OverlayEntry{"a", 0, 1, {}};
  overlay.table["b"] = OverlayEntry{"b", 1, 1, {}};
  EXPECT_EQ(payload_summary(PayloadLocations{overlay}), "/opt/q/corvantis-platform-installer (+2 embedded files)");
  EXPECT_EQ(payload_summary(PayloadLocations{PayloadLocations::Folder{"/opt/q/payload"}}), "/opt/q/payload");
}

}  // namespace
}  // namespace installer
