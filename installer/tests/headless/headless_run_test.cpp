// The terminal installer's run in this process: a sandbox, a test manifest with optional
// components whose downloads the test sets up in the engine's job map, a fake sysctl and a fake
// clock that the test moves; standard input and output are strings, "is a terminal" is the
// test's choice, and programs started without waiting (the launch) are only recorded.
#include "installer/src/headless/headless_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "installer/src/paths/install_lock.h"
#include "installer/tests/support/engine_fixture.h"
#include "installer/tests/support/fake_sysctl.h"
#include "installer/tests/support/local_env.h"
#include "platform/env/fake_env.h"
#include "tests/support/off_machine_proxy.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"

namespace installer {
namespace {

using Args = std::vector<std::string>;
using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

// Fixed machine facts: 8 cores, 16 GB, 412 GB free where the models go.
class MachineEnv : public installertest::LocalEnv {
 public:
  platform::CpuInfo cpu() override { return {"Test CPU", 8}; }
  std::optional<std::uint64_t> memory_bytes() override { return std::uint64_t{16} << 30; }
  std::vector<platform::DiskInfo> disks() override { return {{"/", "ext4", 1'000'000'000'000, 412'000'000'000}}; }
  base::Status start_program(const std::vector<std::string>& argv) override {
    std::lock_guard lock(mu_);
    started_.push_back(argv);
    return base::ok_status();
  }
  std::vector<std::vector<std::string>> started_programs() const {
    std::lock_guard lock(mu_);
    return started_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> started_;
};

Component component(std::string id, std::string name, bool required, bool is_default, std::uint64_t size) {
  Component c;
  c.id = id;
  c.name = std::move(name);
  c.tagline = "tagline of " + id;
  c.required = required;
  c.is_default = is_default;
  Artifact a;
  a.file = id + ".bin";
  a.method = "none";
  a.size = size;
  c.artifacts.push_back(a);
  return c;
}

Manifest test_manifest() {
  Manifest m;
  m.schema = 1;
  m.platform.id = "mac-m1";
  m.platform.name = "Quellbrook for M1–M4";
  m.platform.edition = "M1–M4 Edition";
  m.platform.channel = "M1+";
  m.remote.base = "https://installers.invalid/";
  m.components = {component("app", "Quellbrook Test", true, true, 14'885'818),
                  component("pack", "Model pack", false, true, 903'000'000),
                  component("extra", "Extra tools", false, false, 1'000'000'000)};
  KeyStoreTarget opencode;  // keys land in the sandbox's opencode.json
  opencode.format = "opencode";
  m.keys.stores = {opencode};
  m.launch.macos_paths = {"{home}/Applications/Quellbrook Test.app"};
  return m;
}

// One run's world; the fake sysctl belongs to the test, made before any run time's threads.
struct Harness {
  Harness() {
    env.vars["CORVANTIS_SANDBOX"] = sandbox.path().string();
    env.vars["CORVANTIS_OFFLINE"] = "1";
    env.vars["TMPDIR"] = (sandbox.path() / "tmp").string();
    fs::create_directories(sandbox.path() / "tmp");
    fs::create_directories(sandbox.path() / "payload");
  }

  // The installed app, in the sandbox's Applications folder (the launch opens it).
  fs::path installed_app() const { return sandbox.path() / "home/Applications/Quellbrook Test.app"; }

  // Runs the terminal installer to its end, moving the fake clock to every timer it waits for.
  int run(Args args, std::string input = "") {
    in.str(std::move(input));
    args.insert(args.begin(), "corvantis-platform-installer");
    HeadlessDeps deps{runtime,
                      env,
                      manifest,
                      PayloadLocations{PayloadLocations::Folder{(sandbox.path() / "payload").string()}, damaged},
                      HeadlessTerminal{in, out, err, out_terminal, in_terminal, [this] { watching = true; },
                                       [this] { return stop.load(); }}};
    auto built = build_headless_engine(deps);
    EXPECT_TRUE(built.ok()) << built.error();
    if (!built) return -1;
    engine.store(built->engine);
    // Downloads: held or failed as the test says, else already in the download folder.
    for (const auto& c : manifest.components) {
      for (const auto& a : c.artifacts) {
        const std::string key = installer::job_key(c.id, a.file);
        if (held.count(key)) {
          installertest::preset_job(*built->engine, c.id, a.file, std::nullopt);
        } else if (auto o = outcomes.find(key); o != outcomes.end()) {
          installertest::preset_job(*built->engine, c.id, a.file, o->second);
        } else {
          const std::string file = (sandbox.path() / "downloads" / a.file).string();
          installertest::preset_job(*built->engine, c.id, a.file, std::nullopt,
                                    ArtifactSource{ArtifactSource::Kind::cached, file, {}});
        }
      }
    }
    if (refuse_commit) built->engine->committed = true;
    auto h = runtime.spawn(run_headless(std::move(args), deps, std::move(*built)));
    for (int cycles = 0;; ++cycles) {
      if (auto r = h.wait_for(std::chrono::milliseconds(2))) {
        EXPECT_TRUE(r->ok()) << r->error();
        return r->ok() ? **r : -1;
      }
      if (on_cycle) on_cycle();
      // Time moves only once the install is under way: before that the run waits on real
      // programs (the probe's sysctl) whose time limits must not pass at once.
      if (!watching) continue;
      if (auto next = runtime.next_timer(); next && *next > env.fake_clock->now()) {
        env.fake_clock->advance(*next - env.fake_clock->now());
      }
    }
  }

  // The jobs the run started, in key order.
  std::vector<std::string> started() const {
    std::vector<std::string> out;
    engine.load()->jobs.with([&](auto& jobs) {
      for (const auto& [key, job] : jobs) {
        if (job->started.load()) out.push_back(key);
      }
    });
    return out;
  }
  // The provider member of opencode.json, where the key-save job wrote the keys; "" when none.
  std::string saved_keys() const {
    const auto file = sandbox.path() / "home/.config/opencode/opencode.json";
    if (!fs::exists(file)) return "";
    return nlohmann::json::parse(testsupport::read_text(file))["provider"].dump();
  }
  // The first-mission file; "" when none was written.
  std::string mission_file() const {
    const auto file = sandbox.path() / "data/Corvantis/first-mission.json";
    return fs::exists(file) ? testsupport::read_text(file) : "";
  }
  int launches() const {
    int n = 0;
    for (const auto& argv : env.started_programs()) n += argv.at(0) == "open";
    return n;
  }

  testsupport::TempDir sandbox{"qb-headless"};
  MachineEnv env;
  Manifest manifest = test_manifest();
  std::set<std::string> held;                          // started, without an outcome until the test sets one
  std::map<std::string, FetchOutcome> outcomes;        // ended as the test says
  std::istringstream in;
  std::ostringstream out, err;
  bool out_terminal = false;
  bool in_terminal = false;
  bool refuse_commit = false;
  std::optional<std::string> damaged;  // why the installer file's overlay cannot be read
  std::atomic<bool> stop{false};
  std::atomic<bool> watching{false};
  std::function<void()> on_cycle;
  std::atomic<std::shared_ptr<Engine>> engine;  // set on the run's thread, read by the test's
  base::async::TaskRunner runtime{{.workers = 2, .blocking_threads = 4, .clock = env.fake_clock}};
};

class HeadlessRun : public ::testing::Test {
 protected:
  Harness& fresh() {
    h = std::make_unique<Harness>();
    return *h;
  }
  // `--list` in a fresh harness against the feed at `base`, with a stand-in for every other
  // machine.
  struct Listing {
    std::string out, err;
    std::vector<std::string> offsite;  // what reached the stand-in
  };
  Listing list_with_feed(const std::string& base) {
    Harness& run = fresh();
    run.env.vars.erase("CORVANTIS_OFFLINE");
    run.env.vars["CORVANTIS_INSTALLERS_URL"] = base;
    testsupport::OffMachineProxy offsite;
    EXPECT_EQ(run.run({"--list"}), 0);
    return {run.out.str(), run.err.str(), offsite.seen()};
  }
  installertest::FakeSysctl sysctl;
  std::unique_ptr<Harness> h = std::make_unique<Harness>();
};

// Once the install is under way, the held download of `key` ends `after` that much time of the
// clock, as a transfer of that length would. The end is looked for between the run's own timers
// rather than set on a timer of its own: the clock moves to the next timer due, and one of the
// test's could be the only one due while the run is between two of its cycles, and be skipped to.
void release_after(Harness& h, std::string key, std::chrono::seconds after) {
  h.on_cycle = [&h, key, after, due = std::optional<base::MonoTime>(), released = false]() mutable {
    if (released || !h.watching) return;
    const base::MonoTime now = h.env.fake_clock->now();
    if (!due) due = now + after;
    if (now < *due) return;
    released = true;
    h.engine.load()->jobs.with([&](auto& jobs) {
      const auto it = jobs.find(key);
      if (it != jobs.end()) it->second->result.set(FetchOutcome(FetchedFile{"/x/" + key, false}));
    });
  };
}

// The held download of `key` ends once `done` says so (with `outcome`), as a real fetch would.
void finish_held(Harness& h, const std::string& key, const std::function<bool(const FetchJob&)>& done,
                 FetchOutcome outcome) {
  const std::shared_ptr<Engine> engine = h.engine.load();
  if (!engine) return;
  engine->jobs.with([&](auto& jobs) {
    const auto it = jobs.find(key);
    if (it != jobs.end() && !it->second->result.get() && done(*it->second)) it->second->result.set(outcome);
  });
}

const std::string kHeader = "\n  QUELLBROOK · M1–M4 Edition\n  " + [] {
  std::string rule;
  for (int i = 0; i < 56; ++i) rule += "─";
  return rule;
}() + "\n";

TEST_F(HeadlessRun, ListPrintsTheHeaderMachineAndComponentsAndDoesNothingElse) {
  std::ofstream(h->sandbox.path() / "payload" / "app.bin") << std::string(818, 'x');
  h->manifest.components[0].artifacts[0].size = 818;
  EXPECT_EQ(h->run({"--list", "--key", "openai=sk-1", "--mission", "m", "--with", "extra"}), 0);
  EXPECT_EQ(h->out.str(), kHeader +
                              "  Test CPU · 8 cores · 16 GB · no discrete GPU\n"
                              "  412 GB free for models at " + h->engine.load()->paths.get().models + "\n"
                              "\n"
                              "  app                    required     included           Quellbrook Test\n"
                              "  pack                   recommended  903 MB download    Model pack\n"
                              "  extra                  optional     1.0 GB download    Extra tools\n");
  EXPECT_EQ(h->err.str(), "");
  EXPECT_FALSE(h->engine.load()->committed);
  EXPECT_FALSE(h->watching);
  EXPECT_EQ(h->started(), Lines{});
  EXPECT_EQ(h->engine.load()->pending_keys.get(), std::nullopt);
  EXPECT_EQ(h->mission_file(), "");
  EXPECT_EQ(h->launches(), 0);
}

// The listing says why the feed's manifest was not taken, whatever the reason, in one line right
// after the header, and asks no other machine for it; a manifest that is taken is not said.
TEST_F(HeadlessRun, ListSaysWhyTheLiveManifestWasRefused) {
  const std::string other_platform =
      R"({"schema": 1, "release": "x", "platform": {"id": "mac-m5", "name": "Q", "os": "macos", "channel": "M5+"},)"
      R"( "remote": {"base": "https://feed.example/"}, "components": []})";
  const std::string fitting =
      R"({"schema": 1, "release": "live", "platform": {"id": "mac-m1", "name": "Q", "os": "macos", "channel": "M1+"},)"
      R"( "remote": {"base": "https://feed.example/"}, "components": []})";
  struct Case {
    const char* name;
    std::string answer;
    std::optional<std::string> why;  // between "Live manifest refused: " and "; the built-in ..."
  } cases[] = {
      {"not JSON", testsupport::http_answer(200, "OK", {}, "<html>the feed is down</html>"),
       "it is not a manifest: expected value at line 1 column 1"},
      {"another platform", testsupport::http_answer(200, "OK", {}, other_platform),
       "it is for platform \"mac-m5\", not \"mac-m1\""},
      {"a redirect off the machine",
       testsupport::http_answer(302, "Found", {{"Location", "http://10.254.253.252:8080/m.json"}}, ""),
       "the feed redirected to http://10.254.253.252 is plain http to another machine (only https, or http from "
       "this machine, is accepted)"},
      {"taken", testsupport::http_answer(200, "OK", {}, fitting), std::nullopt},
  };
  for (const auto& c : cases) {
    testsupport::ScriptedServer feed(
        [&](const testsupport::SeenRequest&, testsupport::ScriptedConnection& conn) { conn.write(c.answer); });
    const Listing listed = list_with_feed(feed.url("/"));
    const std::string said = c.why ? "  ! Live manifest refused: " + *c.why + "; the built-in manifest stays\n" : "";
    EXPECT_TRUE(listed.out.starts_with(kHeader + said + "  Test CPU · 8 cores")) << c.name << "\n" << listed.out;
    EXPECT_EQ(listed.offsite, std::vector<std::string>{}) << c.name;
    EXPECT_EQ(feed.requests().size(), 1u) << c.name;
    EXPECT_EQ(listed.err, "") << c.name;
  }
}

// A redirect of the feed is judged on the URL the client would ask (Locations with blanks, bytes
// outside ASCII, bad escapes or backslashes read as libcurl reads them) before it is asked; one
// that cannot be read as a URL, a loop and more hops than the client follows are said too. The
// stand-in for other machines sees nothing; the listing says why in one line.
TEST_F(HeadlessRun, ListSaysWhyTheFeedsRedirectWasNotFollowed) {
  const std::string fitting =
      R"({"schema": 1, "release": "live", "platform": {"id": "mac-m1", "name": "Q", "os": "macos", "channel": "M1+"},)"
      R"( "remote": {"base": "https://feed.example/"}, "components": []})";
  const std::string start = "/M1+/manifest.json";
  const auto refused = [](const std::string& why) {
    return "  ! Live manifest refused: " + why + "; the built-in manifest stays\n";
  };
  const std::string off_machine = refused(
      "the feed redirected to http://10.254.253.252 is plain http to another machine (only https, or http from this "
      "machine, is accepted)");
  const auto not_a_url = [&](const std::string& shown) {
    return refused("the feed redirected to a location that is not a URL: " + shown);
  };
  const auto not_used = [](const std::string& why) {
    return "  ! Live manifest not used: " + why + "; the built-in manifest stays\n";
  };
  // n hops on the feed, then the manifest.
  const auto chain = [&](int n) {
    std::map<std::string, std::string> hops;
    std::string from = start;
    for (int i = 1; i <= n; ++i) from = hops[from] = "/hop/" + std::to_string(i);
    return hops;
  };
  const auto asked_along = [&](int n) {
    std::vector<std::string> asked{start};
    for (int i = 1; i <= n; ++i) asked.push_back("/hop/" + std::to_string(i));
    return asked;
  };
  struct Case {
    const char* name;
    std::map<std::string, std::string> hops;  // target on the feed -> Location ("{feed}": its host and port)
    std::string said;                         // the line after the header; empty: the manifest is taken
    std::vector<std::string> asked;           // what the feed saw
  } cases[] = {
      {"a space", {{start, "http://10.254.253.252:8080/m json"}}, off_machine, {start}},
      {"a tab", {{start, "http://10.254.253.252:8080/m\tjson"}}, not_a_url("http://10.254.253.252:8080/m\\x09json"),
       {start}},
      {"control bytes", {{start, "http://10.254.253.252/\x1b[2J\x7f"}}, not_a_url("http://10.254.253.252/\\x1B[2J\\x7F"),
       {start}},
      {"bad escapes", {{start, "http://10.254.253.252:8080/m%zz%"}}, off_machine, {start}},
      {"bytes outside ASCII", {{start, "http://10.254.253.252:8080/caf\xc3\xa9\xff"}}, off_machine, {start}},
      {"backslashes for slashes", {{start, "http:\\\\10.254.253.252\\m.json"}},
       not_a_url("http:\\\\10.254.253.252\\m.json"), {start}},
      {"a backslash before the user part's end", {{start, "http://127.0.0.1\\@10.254.253.252/m.json"}}, off_machine,
       {start}},
      {"a backslash in a user part, the host this machine", {{start, "http://10.254.253.252\\@{feed}/live"}}, "",
       {start, "/live"}},
      {"one slash", {{start, "http:/10.254.253.252/m.json"}}, off_machine, {start}},
      {"no slashes", {{start, "http:10.254.253.252/m.json"}}, not_a_url("http:10.254.253.252/m.json"), {start}},
      {"scheme-relative", {{start, "//10.254.253.252:8080/m.json"}}, off_machine, {start}},
      {"a user part naming this machine", {{start, "http://127.0.0.1@10.254.253.252:8080/m.json"}}, off_machine,
       {start}},
      {"a loop", {{start, "/a"}, {"/a", start}}, not_used("the feed's redirects go round in a loop"), {start, "/a"}},
      {"a hop to itself", {{start, start}}, not_used("the feed's redirects go round in a loop"), {start}},
      {"10 hops", chain(10), "", asked_along(10)},
      {"11 hops", chain(11), not_used("the feed redirected more than 10 times"), asked_along(10)},
  };
  const Case* current = nullptr;
  testsupport::ScriptedServer feed([&](const testsupport::SeenRequest& r, testsupport::ScriptedConnection& conn) {
    const auto hop = current->hops.find(r.target);
    if (hop == current->hops.end()) {
      conn.write(testsupport::http_answer(200, "OK", {}, fitting));
      return;
    }
    std::string location = hop->second;
    if (const auto at = location.find("{feed}"); at != std::string::npos) {
      location.replace(at, 6, "127.0.0.1:" + std::to_string(feed.port()));
    }
    conn.write(testsupport::http_answer(302, "Found", {{"Location", location}}, ""));
  });
  std::size_t before = 0;
  for (const auto& c : cases) {
    current = &c;
    const Listing listed = list_with_feed(feed.url("/"));
    EXPECT_TRUE(listed.out.starts_with(kHeader + c.said + "  Test CPU · 8 cores")) << c.name << "\n" << listed.out;
    EXPECT_EQ(listed.offsite, std::vector<std::string>{}) << c.name;
    std::vector<std::string> asked;
    const auto requests = feed.requests();
    for (std::size_t i = before; i < requests.size(); ++i) asked.push_back(requests[i].target);
    before = requests.size();
    EXPECT_EQ(asked, c.asked) << c.name;
  }
}

TEST_F(HeadlessRun, AnAppleChipAndEligibilityIssuesShowInTheMachineLines) {
  sysctl.answer("Apple M5 Max\n");
  h->manifest.requirements.apple_gen_max = 4;
  h->manifest.requirements.min_ram_gb = 32;
  EXPECT_EQ(h->run({"--list"}), 0);
  const std::string text = h->out.str();
  EXPECT_NE(text.find("\n  Apple M5 Max · 8 cores · 16 GB · Apple M5 Max GPU\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  ! This edition is tuned for a different Apple chip"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  ! 16 GB memory detected; 32"), std::string::npos) << text;
}

TEST_F(HeadlessRun, QuestionsOnATerminalChooseTheOptionalComponents) {
  const std::string ask_pack = "  Model pack — tagline of pack (903 MB download)? [Y/n] ";
  const std::string ask_extra = "  Extra tools — tagline of extra (1.0 GB download)? [y/N] ";
  struct Case {
    Args args;
    std::string input;
    std::string questions;
    Lines started;
  } cases[] = {
      // The defaults shown in brackets: an empty answer and the end of input keep them.
      {{"--headless"}, "\n", ask_pack + ask_extra, {"app/app.bin", "pack/pack.bin"}},
      {{"--headless"}, "n\nyes\n", ask_pack + ask_extra, {"app/app.bin", "extra/extra.bin"}},
      {{"--headless"}, " Y \n", ask_pack + ask_extra, {"app/app.bin", "pack/pack.bin"}},
      // Named components are not asked about; --without wins over --with; a required one stays.
      {{"--headless", "--with", " extra ,", "--without=pack,extra"}, "", "", {"app/app.bin"}},
      {{"--headless", "--with", "extra", "--without", "app"}, "maybe\n", ask_pack, {"app/app.bin", "extra/extra.bin"}},
  };
  for (auto& c : cases) {
    Harness& run = fresh();
    run.in_terminal = true;
    EXPECT_EQ(run.run(c.args, c.input), 0) << run.err.str();
    const std::string text = run.out.str();
    const auto listed = text.find("\n\n", kHeader.size()) + 2;
    EXPECT_EQ(text.substr(listed, c.questions.size()), c.questions) << c.input;
    EXPECT_EQ(text.find("?", listed + c.questions.size()), std::string::npos) << text;
    EXPECT_EQ(run.started(), c.started) << c.input;
  }
}

TEST_F(HeadlessRun, WithoutATerminalOnStandardInputOrWithYesNoQuestionIsAsked) {
  struct Case {
    Args args;
    bool in_terminal;
    Lines started;
  } cases[] = {
      {{"--headless"}, false, {"app/app.bin", "pack/pack.bin"}},
      {{"--headless", "--yes"}, true, {"app/app.bin", "pack/pack.bin"}},
      {{"--headless", "--yes", "--with", "extra,,nothing", "--without", "pack"}, true, {"app/app.bin", "extra/extra.bin"}},
  };
  for (auto& c : cases) {
    Harness& run = fresh();
    run.in_terminal = c.in_terminal;
    EXPECT_EQ(run.run(c.args, "n\nn\n"), 0);
    EXPECT_EQ(run.out.str().find("?"), std::string::npos) << run.out.str();
    EXPECT_EQ(run.started(), c.started);
  }
}

// Off a terminal: only log lines, every 2 s, then the summary; no escapes, no table.
TEST_F(HeadlessRun, OffATerminalTheProgressIsTheLogAndTheSummary) {
  h->held.insert("pack/pack.bin");
  release_after(*h, "pack/pack.bin", std::chrono::seconds(125));
  EXPECT_EQ(h->run({"--headless", "--yes", "--no-launch"}), 0);
  const std::string text = h->out.str();
  EXPECT_EQ(text.find("\x1b"), std::string::npos);
  EXPECT_EQ(text.find("█"), std::string::npos);
  EXPECT_EQ(text.find("░"), std::string::npos);
  // The run ends at a 2 s cycle after the download, which took 2m 05s of the clock.
  EXPECT_TRUE(std::regex_search(text, std::regex("\n  ✓ \\[pack\\] pack.bin — Ready\n\n  Ready in 2m [0-9]{2}s\\.\n$")))
      << text;
  EXPECT_EQ(h->launches(), 0);
}

// On a terminal: the table is redrawn in place, moving up over exactly the lines of the last
// table; log lines come above it.
TEST_F(HeadlessRun, OnATerminalTheTableIsRedrawnInPlace) {
  h->out_terminal = true;
  h->held.insert("pack/pack.bin");
  release_after(*h, "pack/pack.bin", std::chrono::seconds(2));
  EXPECT_EQ(h->run({"--headless", "--yes"}), 0);
  const std::string text = h->out.str();
  // The pieces printed by the cycles, split where a redraw begins.
  std::vector<std::string> pieces;
  const std::regex redraw("\x1b\\[[0-9]+A\x1b\\[J");
  const std::size_t first = text.find("\n\n", kHeader.size()) + 2;
  std::size_t at = first;
  for (auto it = std::sregex_iterator(text.begin() + first, text.end(), redraw); it != std::sregex_iterator(); ++it) {
    const auto next = static_cast<std::size_t>(it->position()) + first;
    pieces.push_back(text.substr(at, next - at));
    at = next;
  }
  pieces.push_back(text.substr(at));
  ASSERT_GE(pieces.size(), 3u) << text;
  auto lines_of = [](const std::string& piece) {
    std::vector<std::string> out;
    std::istringstream s(piece);
    for (std::string line; std::getline(s, line);) out.push_back(line);
    return out;
  };
  std::size_t last_table = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) {
      EXPECT_TRUE(pieces[i].starts_with("\x1b[" + std::to_string(last_table) + "A\x1b[J")) << i;
    }
    std::size_t table = 0;
    for (const auto& line : lines_of(pieces[i])) {
      const bool bar = line.find("░") != std::string::npos || line.find("█") != std::string::npos;
      if (bar) {
        ++table;
      } else if (i + 1 < pieces.size()) {
        EXPECT_EQ(table, 0u) << "a log line below the table: " << line;
      }
    }
    if (i + 1 < pieces.size()) last_table = table;
  }
  EXPECT_EQ(last_table, 2u);  // app and pack; extra is skipped
  EXPECT_NE(pieces[1].find("  Quellbrook Test" + std::string(11, ' ') + " ██████████████████████  100%  Ready\n"),
            std::string::npos) << pieces[1];
}

TEST_F(HeadlessRun, KeysFromTheCommandLineAreTrimmedAndTheLastOneForAProviderKept) {
  EXPECT_EQ(h->run({"--headless", "--yes", "--key", " openai = sk-a ", "--key=nokey", "--key", "google= AIza=b= ",
                    "--key", "openai=sk-2", "--no-launch"}),
            0);
  EXPECT_EQ(h->saved_keys(), R"({"google":{"options":{"apiKey":"AIza=b="}},"openai":{"options":{"apiKey":"sk-2"}}})");
  Harness& none = fresh();
  EXPECT_EQ(none.run({"--headless", "--yes", "--key", "nothing-here", "--no-launch"}), 0);
  EXPECT_EQ(none.saved_keys(), "");
}

// A key that could not be sealed into the app's store (a plain file where its folder belongs) is
// said as the window says it, and the run ends with code 2, launched or not.
TEST_F(HeadlessRun, AKeyThatCouldNotBeSealedIsSaidAndEndsWithCodeTwo) {
  for (const bool no_launch : {true, false}) {
    Harness& run = fresh();
    KeyStoreTarget store;
    store.format = "brek";
    store.dir = "{home}/Library/Application Support/com.corvantis.quellbrook-m1-m4";
    run.manifest.keys.stores = {store};
    run.manifest.keys.providers = {nlohmann::json{{"id", "openai"}, {"label", "OpenAI"}}};
    const fs::path dir = run.sandbox.path() / "home/Library/Application Support/com.corvantis.quellbrook-m1-m4";
    fs::create_directories(dir.parent_path());
    testsupport::write_text(dir, "not a folder");
    fs::create_directories(run.installed_app());
    Args args{"--headless", "--yes", "--key", "openai=sk-1"};
    if (no_launch) args.push_back("--no-launch");
    EXPECT_EQ(run.run(args), 2);
    EXPECT_EQ(run.err.str(), "  ! Couldn't seal the OpenAI key: mkdir " + dir.string() + ": Not a directory (os error 20)\n");
    EXPECT_EQ(run.launches(), no_launch ? 0 : 1) << "the app itself is in place";
  }
}

TEST_F(HeadlessRun, TheFirstMissionIsSavedOnlyWithMissionAndItsFailureDoesNotStopTheInstall) {
  EXPECT_EQ(h->run({"--headless", "--yes", "--mission-window", "now", "--no-launch"}), 0);
  EXPECT_EQ(h->mission_file(), "");

  Harness& two = fresh();
  EXPECT_EQ(two.run({"--headless", "--yes", "--mission", "sort my inbox", "--mission-window=quiet", "--mission", "x",
                     "--no-launch"}),
            0);
  const auto saved = nlohmann::json::parse(two.mission_file());
  EXPECT_EQ(saved["mission"], "sort my inbox");
  EXPECT_EQ(saved["window"], "quiet");
  EXPECT_EQ(two.err.str(), "");

  Harness& failing = fresh();
  EXPECT_EQ(failing.run({"--headless", "--yes", "--mission", " ", "--no-launch"}), 0);
  EXPECT_EQ(failing.mission_file(), "");
  EXPECT_EQ(failing.err.str(), "  ! mission: Write a mission first\n");
  EXPECT_TRUE(std::regex_search(failing.out.str(), std::regex("\n  Ready in 0m [0-9]{2}s\\.\n$"))) << failing.out.str();
}

TEST_F(HeadlessRun, ARefusedCommitEndsWithCodeOneAndNoProgress) {
  h->refuse_commit = true;
  EXPECT_EQ(h->run({"--headless", "--yes"}), 1);
  EXPECT_EQ(h->err.str(), "  Install already started\n");
  EXPECT_EQ(h->out.str().find("Ready"), std::string::npos);
  EXPECT_EQ(h->launches(), 0);
}

TEST_F(HeadlessRun, AFailedComponentEndsWithCodeTwoAndNoLaunch) {
  for (const bool no_launch : {false, true}) {
    Harness& run = fresh();
    run.outcomes.emplace("pack/pack.bin", base::err("pack.bin: connection refused"));
    run.manifest.launch.url = "{home}/welcome.html";
    Args args{"--headless", "--yes"};
    if (no_launch) args.push_back("--no-launch");
    EXPECT_EQ(run.run(args), 2);
    const std::string text = run.out.str();
    EXPECT_NE(text.find("pack.bin: connection refused"), std::string::npos) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex("\n  Finished with errors after 0m [0-9]{2}s — rerun to resume; "
                                                   "finished parts are kept\\.\n  Open [^\n]*\n$")))
        << text;
    EXPECT_TRUE(text.ends_with("  Open " + run.engine.load()->paths.get().home + "/welcome.html\n")) << text;
    EXPECT_EQ(run.launches(), 0);
  }
}

TEST_F(HeadlessRun, TheLaunchComesLastAndAFailedOneSaysWhy) {
  fs::create_directories(h->installed_app());
  EXPECT_EQ(h->run({"--headless", "--yes"}), 0);
  EXPECT_EQ(h->env.started_programs(), (std::vector<Lines>{{"open", h->installed_app().string()}}));
  EXPECT_EQ(h->err.str(), "");

  Harness& failing = fresh();  // nothing to open
  EXPECT_EQ(failing.run({"--headless", "--yes"}), 0);
  EXPECT_EQ(failing.launches(), 0);
  EXPECT_EQ(failing.err.str(), "  ! launch: Couldn't find the installed app to launch\n");
}

TEST_F(HeadlessRun, AnotherInstallOnTheSameSandboxStopsTheRunAtOnceButNotTheListing) {
  platform::FakeEnv other;  // the copy that runs already
  other.pid = 777;
  other.vars["CORVANTIS_SANDBOX"] = h->sandbox.path().string();
  auto held = take_install_lock(other, build_paths(other, ""));
  ASSERT_TRUE(held.ok()) << held.error();

  EXPECT_EQ(h->run({"--headless", "--yes"}), 1);
  EXPECT_EQ(h->err.str(), "  Another Quellbrook Setup is running (process 777); wait for it to finish or close it.\n");
  EXPECT_EQ(h->out.str(), kHeader) << "nothing booted, asked or fetched";
  EXPECT_FALSE(h->engine.load()->committed);
  EXPECT_EQ(h->started(), Lines{});

  Harness& listing = fresh();
  other.vars["CORVANTIS_SANDBOX"] = listing.sandbox.path().string();
  auto held_too = take_install_lock(other, build_paths(other, ""));
  ASSERT_TRUE(held_too.ok()) << held_too.error();
  EXPECT_EQ(listing.run({"--list"}), 0);
  EXPECT_NE(listing.out.str().find("  extra                  optional"), std::string::npos) << listing.out.str();
  EXPECT_EQ(listing.err.str(), "");

  // Where no other copy runs, the install runs and holds the lock in its turn.
  Harness& next = fresh();
  other.vars["CORVANTIS_SANDBOX"] = next.sandbox.path().string();
  EXPECT_EQ(next.run({"--headless", "--yes", "--no-launch"}), 0) << next.err.str();
  EXPECT_EQ(take_install_lock(other, build_paths(other, "")).error(),
            "Another Quellbrook Setup is running (process 4242); wait for it to finish or close it.");
}

// A damaged installer file: offline nothing could stand in for what it carries, so the run ends
// before boot; online it is said first and the install goes on from the feed.
TEST_F(HeadlessRun, ADamagedInstallerFileEndsAtOnceOfflineAndIsSaidOnlineBeforeTheInstallGoesOn) {
  h->damaged = "its index: EOF while parsing a list at line 1 column 9";
  EXPECT_EQ(h->run({"--headless", "--yes"}), 1);
  EXPECT_EQ(h->err.str(),
            "  the installer file is damaged (its index: EOF while parsing a list at line 1 column 9); download it "
            "again\n");
  EXPECT_EQ(h->out.str(), kHeader);
  EXPECT_EQ(h->started(), Lines{});

  Harness& online = fresh();
  online.damaged = "its index length 0 does not fit the file";
  online.env.vars.erase("CORVANTIS_OFFLINE");
  online.env.vars["CORVANTIS_INSTALLERS_URL"] = "http://127.0.0.1:9/";  // no feed: nothing arrives
  EXPECT_EQ(online.run({"--headless", "--yes", "--no-launch"}), 0) << online.err.str();
  const std::string text = online.out.str();
  EXPECT_TRUE(text.starts_with(kHeader + "  ! the installer file is damaged (its index length 0 does not fit the file); "
                                         "download it again\n  ! Live manifest not used: asking the feed failed: "))
      << text;
  EXPECT_TRUE(std::regex_search(text, std::regex("\n  ! Live manifest not used: asking the feed failed: [^\n]*port 9[^\n]*"
                                                 "; the built-in manifest stays\n  Test CPU · 8 cores")))
      << text;
  EXPECT_EQ(text.find("damaged", text.find("Test CPU")), std::string::npos) << "said once: " << text;
}

// Ctrl-C after the commit stops the transfers (their partial files stay) and ends the run.
TEST_F(HeadlessRun, CtrlCStopsTheTransfersAndEndsTheRun) {
  h->held.insert("pack/pack.bin");
  int cycles = 0;
  h->on_cycle = [&] {
    if (h->watching && ++cycles == 20) h->stop = true;
    finish_held(*h, "pack/pack.bin", [](const FetchJob& j) { return j.counters->cancel.load(); },
                base::err(base::ErrCode::cancelled, "pack.bin: cancelled"));
  };
  EXPECT_EQ(h->run({"--headless", "--yes"}), kExitInterrupted);
  EXPECT_TRUE(h->out.str().ends_with("\n  Stopped — rerun to resume; downloaded parts are kept.\n")) << h->out.str();
  EXPECT_EQ(h->launches(), 0);
  h->engine.load()->jobs.with([](auto& jobs) {
    for (auto& [key, job] : jobs) EXPECT_TRUE(job->counters->cancel) << key;
  });
}

}  // namespace
}  // namespace installer
