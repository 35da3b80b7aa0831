// The app's real window (GTK + WebKitGTK) under a virtual X display, with the fixture engine
// page as its web bundle: the page runs inside the window and answers Runtime API clients; the
// window parks when closed and comes back when focused; quitting, the runtime self-test, and
// what the navigation policy does with frames the page embeds. Pictures of the window are
// written to the working folder (window_gtk_cockpit.png).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/http/server.h"
#include "tests/e2e/x11_window.h"
#include "tests/support/app_process.h"
#include "tests/support/eventually.h"
#include "tests/support/http_client.h"
#include "tests/support/loopback_origin.h"
#include "tests/support/temp_dir.h"
#include "tests/support/web_process.h"
#include "tests/support/window_manager.h"

using nlohmann::json;
using testsupport::AppProcess;
using testsupport::build_request;
using testsupport::http_exchange;
using namespace std::chrono_literals;
namespace x11 = testsupport::x11;

namespace {

const std::filesystem::path kFixturePage = QB_FIXTURE_PAGE_DIR;

// Window managers and the web engine take their time under a loaded display server; asking
// costs a request or a round trip to the X server, so ask every 50 ms.
template <class P>
bool eventually(P done, std::chrono::milliseconds bound = 30s) {
  return testsupport::eventually(done, bound, 50ms);
}

// An origin the app's navigation policy does not allow: a small page for every request.
base::http::Response other_origin_page(const std::string&) {
  auto r = base::http::Response::bytes(200, "<p>other origin</p>");
  r.add_header("Content-Type", "text/html");
  return r;
}

class WindowGtk : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    // The desktop opener, replaced by one that writes down what it was given.
    const auto bin = home_.path() / "bin";
    testsupport::write_text(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"" +
                                                  (home_.path() / "opened.txt").string() + "\"\n");
    ::chmod((bin / "xdg-open").c_str(), 0755);
    path_ = bin.string() + ":" + std::getenv("PATH");
  }

  void start(const std::filesystem::path& web_root, std::map<std::string, std::string> extra = {}) {
    launch(web_root, std::move(extra));
    ASSERT_TRUE(app_->wait_for_output("cockpit loading (injected scripts removed: true)", 30s))
        << app_->output();
  }

  void launch(const std::filesystem::path& web_root, std::map<std::string, std::string> extra = {}) {
    runtime_port_ = testsupport::free_port();
    std::map<std::string, std::string> env = {
        {"HOME", home_.path().string()},
        {"QB_MAC_RUNTIME_PORT", std::to_string(runtime_port_)},
        {"QB_MAC_WEB_ROOT", web_root.string()},
        {"PATH", path_},
        {"DISPLAY", std::getenv("DISPLAY")},
        // Software drawing, so a picture of the X window shows the page.
        {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
    for (auto& [k, v] : extra) env[k] = v;
    app_ = std::make_unique<AppProcess>(testsupport::app_binary(), env);
  }

  // The engine page has connected to the bridge: /healthz is answered by it.
  bool engine_ready() {
    auto r = runtime("GET", "/healthz", false);
    return r.status == 200 && r.body.find("\"engine_ready\":true") != std::string::npos;
  }

  testsupport::RawResponse runtime(const std::string& method, const std::string& target, bool key,
                                   std::optional<std::string> body = std::nullopt) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (key) headers.emplace_back("Authorization", "Bearer " + api_key());
    if (body) headers.emplace_back("Content-Type", "application/json");
    auto r = http_exchange("127.0.0.1", runtime_port_,
                           build_request(method, target, "127.0.0.1:" + std::to_string(runtime_port_), headers,
                                         body ? std::optional<std::string_view>(*body) : std::nullopt));
    return r.value_or(testsupport::RawResponse{});
  }

  std::string api_key() const {
    return testsupport::read_text(home_.path() /
                                  "Library/Application Support/com.corvantis.quellbrook-m1-m4/runtime-token");
  }

  // A chat completion answered by the page: the fixture page echoes the last user message.
  std::string chat(const std::string& text, bool stream) {
    const json body = {{"model", "corvantis/auto"},
                       {"messages", json::array({{{"role", "user"}, {"content", text}}})},
                       {"stream", stream}};
    auto r = runtime("POST", "/v1/chat/completions", true, body.dump());
    EXPECT_EQ(r.status, 200) << r.raw;
    if (!stream) return json::parse(r.body, nullptr, false).value("/choices/0/message/content"_json_pointer, "");
    std::string reply;
    std::istringstream lines(r.body);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("data: {", 0) != 0) continue;
      const json chunk = json::parse(line.substr(6), nullptr, false);
      reply += chunk.value("/choices/0/delta/content"_json_pointer, "");
    }
    return reply;
  }

  // An activity beacon, as the cockpit posts it to the page API.
  int activity(bool busy, int running, int queued) {
    std::smatch m;
    const std::string out = app_->output();
    if (!std::regex_search(out, m, std::regex("serving .* on http://127\\.0\\.0\\.1:(\\d+)/"))) return 0;
    const auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
    const std::string host = "127.0.0.1:" + std::to_string(port);
    auto index = http_exchange("127.0.0.1", port, build_request("GET", "/", host));
    if (!index || !std::regex_search(index->body, m, std::regex("qb-mac-token\" content=\"([0-9a-f]{32})\""))) return 0;
    const json beacon = {{"busy", busy}, {"running", running}, {"queued", queued}};
    auto r = http_exchange("127.0.0.1", port,
                           build_request("POST", "/__qb/activity", host,
                                         {{"X-QB-Mac-Token", m[1]}, {"Content-Type", "application/json"}},
                                         beacon.dump()));
    return r ? r->status : 0;
  }

  std::vector<std::string> log_lines() const {
    std::ifstream in(home_.path() / "Library/Logs/com.corvantis.quellbrook-m1-m4/quellbrook.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      const auto sp = line.find("] ");
      lines.push_back(sp == std::string::npos ? line : line.substr(sp + 2));
    }
    return lines;
  }

  std::vector<std::string> opened() const {
    std::ifstream in(home_.path() / "opened.txt");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  testsupport::TempDir home_{"qb-window-gtk"};
  std::string path_;
  std::uint16_t runtime_port_ = 0;
  std::unique_ptr<AppProcess> app_;
};

TEST_F(WindowGtk, EnginePageAnswersFromTheWindowWhichParksOnCloseAndAsksBeforeABusyQuit) {
  launch(kFixturePage);
  // From its first paint on, the window is the dark colour of its start page, never the theme's.
  const auto first = x11::watch_first_paint("Quellbrook");
  ASSERT_TRUE(first.page) << app_->output();
  EXPECT_EQ(first.light_before_page, 0) << "of " << first.before_page << " pictures before the page";
  ASSERT_TRUE(eventually([&] { return engine_ready(); })) << app_->output();
  EXPECT_EQ(chat("hello from the window test", false), "hello from the window test");

  // A picture of the window: the page is drawn (its text on the dark page), not a blank area.
  std::optional<unsigned long> window;
  ASSERT_TRUE(eventually([&] { return (window = x11::find_window("Quellbrook")).has_value(); }));
  std::optional<x11::Picture> shot;
  ASSERT_TRUE(eventually([&] {
    shot = x11::capture(*window);
    if (!shot) return false;
    std::set<std::uint32_t> colours;
    std::size_t light = 0;
    for (std::size_t i = 0; i + 2 < shot->rgb.size(); i += 3) {
      colours.insert(std::uint32_t{shot->rgb[i]} << 16 | std::uint32_t{shot->rgb[i + 1]} << 8 | shot->rgb[i + 2]);
      light += shot->rgb[i] > 0x80 && shot->rgb[i + 1] > 0x80 && shot->rgb[i + 2] > 0x80;
    }
    return colours.size() > 8 && light > 100;
  }, 15s)) << "the window shows no page";
  EXPECT_EQ(shot->width, 1320);
  EXPECT_EQ(shot->height, 860);
  EXPECT_TRUE(x11::save_png(*shot, "window_gtk_cockpit.png"));

  // Closing parks: the window stays, fully transparent, and the page keeps answering.
  ASSERT_TRUE(x11::request_close(*window));
  ASSERT_TRUE(app_->wait_for_output("window closed \u2014 parked (engine keeps running, page stays active)"))
      << app_->output();
  EXPECT_TRUE(eventually([&] { return x11::opacity(*window) == 0ul; }));
  EXPECT_EQ(x11::find_window("Quellbrook"), window);
  EXPECT_EQ(chat("still answering while parked", true), "still answering while parked");

  // Focusing it brings it back.
  ASSERT_TRUE(x11::focus(*window));
  ASSERT_TRUE(app_->wait_for_output("window reopened")) << app_->output();
  EXPECT_TRUE(eventually([&] { return x11::opacity(*window) != 0ul; }));

  // A quit while the page reports jobs asks first; closing the question keeps the app running.
  ASSERT_EQ(activity(true, 2, 1), 200);
  ::kill(app_->pid(), SIGTERM);
  ASSERT_TRUE(app_->wait_for_output("quit requested with 2 running, 1 queued \u2014 asking")) << app_->output();
  std::optional<unsigned long> dialog;
  ASSERT_TRUE(eventually([&] { return (dialog = x11::find_window("Quellbrook M1-M4")).has_value(); }));
  // Asked again while the question shows: that question comes forward, no second one appears.
  ::kill(app_->pid(), SIGTERM);
  ASSERT_TRUE(eventually([&] {
    const auto lines = log_lines();
    return std::count(lines.begin(), lines.end(), "quit requested with 2 running, 1 queued \u2014 asking") == 2;
  })) << app_->output();
  ASSERT_TRUE(x11::request_close(*dialog));
  ASSERT_TRUE(app_->wait_for_output("quit cancelled \u2014 jobs keep running")) << app_->output();
  EXPECT_EQ(x11::find_window("Quellbrook M1-M4"), std::nullopt) << "a second question was left behind";
  EXPECT_EQ(chat("still here after the question", false), "still here after the question");

  // An idle quit: the window goes away at once, the app ends 1.5 s later.
  ASSERT_EQ(activity(false, 0, 0), 200);
  ::kill(app_->pid(), SIGTERM);
  EXPECT_EQ(app_->wait_exit(10s), 0) << app_->output();
  EXPECT_EQ(log_lines().back(), "exit");
  EXPECT_TRUE(opened().empty());
}

// Under a real window manager a parked window stays parked: the manager does not hand it the
// focus back, and it comes back when the user asks for it from the task bar.
TEST_F(WindowGtk, UnderAWindowManagerAParkedWindowStaysParkedUntilTheUserBringsItBack) {
  testsupport::WindowManager wm;
  ASSERT_TRUE(wm.running()) << "openbox did not start";
  start(kFixturePage);
  std::optional<unsigned long> window;
  ASSERT_TRUE(eventually([&] { return (window = x11::find_window("Quellbrook")).has_value(); }));
  ASSERT_TRUE(eventually([&] { return wm.active_window() == window; })) << "the new window was not focused";

  // Closed from its title bar: parked, and after the manager has handled what followed, still
  // parked and without the focus.
  ASSERT_TRUE(wm.close(*window));
  ASSERT_TRUE(app_->wait_for_output("window closed \u2014 parked (engine keeps running, page stays active)"))
      << app_->output();
  ASSERT_TRUE(wm.sync());
  ASSERT_TRUE(wm.sync());
  EXPECT_FALSE(wm.has_focus(*window));
  EXPECT_NE(wm.active_window(), window);
  EXPECT_EQ(x11::opacity(*window), 0ul);
  ASSERT_TRUE(eventually([&] { return engine_ready(); })) << app_->output();
  EXPECT_EQ(chat("answering while parked under a window manager", false),
            "answering while parked under a window manager");

  // The task bar brings it back: opaque and focused again, "window reopened" logged once.
  ASSERT_TRUE(wm.activate(*window));
  ASSERT_TRUE(app_->wait_for_output("window reopened")) << app_->output();
  EXPECT_TRUE(eventually([&] { return x11::opacity(*window) != 0ul; }));
  EXPECT_TRUE(eventually([&] { return wm.active_window() == window && wm.has_focus(*window); }));
  const auto lines = log_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "window reopened"), 1) << app_->output();

  ::kill(app_->pid(), SIGTERM);
  EXPECT_EQ(app_->wait_exit(10s), 0) << app_->output();
}

// The engine page's web process killed as a crash would end it: the window reloads the page,
// which connects to the bridge again and answers; the third end within a minute leaves the plain
// page instead of a reload loop.
TEST_F(WindowGtk, AWebProcessThatEndsIsReloadedAndTheEnginePageAnswersAgain) {
  start(kFixturePage);
  ASSERT_TRUE(eventually([&] { return engine_ready(); })) << app_->output();
  EXPECT_EQ(chat("before the crash", false), "before the crash");

  const auto kill_web_process = [&] {
    std::vector<int> pids;
    EXPECT_TRUE(eventually([&] { return !(pids = testsupport::web_processes_of(app_->pid())).empty(); }));
    for (int pid : pids) ::kill(pid, SIGKILL);
  };
  const std::string reloaded = "webkit: the web process crashed; the page is reloaded";
  kill_web_process();
  ASSERT_TRUE(app_->wait_for_output(reloaded)) << app_->output();
  // Asked at once: the job waits for the reloaded page, which takes it.
  EXPECT_EQ(chat("after the page came back", false), "after the page came back");
  EXPECT_EQ(chat("and streaming", true), "and streaming");

  for (int end = 2; end <= 3; ++end) {
    ASSERT_TRUE(eventually([&] { return engine_ready(); })) << app_->output();
    kill_web_process();
    ASSERT_TRUE(eventually([&] {
      const auto lines = log_lines();
      return std::count_if(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.rfind("webkit: the web process", 0) == 0; }) == end;
    })) << app_->output();
  }
  const auto lines = log_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), reloaded), 2) << app_->output();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "webkit: the web process crashed; 3 ends within a minute: the page is not reloaded again"),
            lines.end())
      << app_->output();
  ::kill(app_->pid(), SIGTERM);
  EXPECT_EQ(app_->wait_exit(10s), 0) << app_->output();
}

TEST_F(WindowGtk, RuntimeSelftestPassesAgainstTheEnginePageAndExitsZero) {
  start(kFixturePage, {{"QB_MAC_SELFTEST", "runtime"}});
  EXPECT_EQ(app_->wait_exit(90s), 0) << app_->output();
  const auto lines = log_lines();
  std::optional<json> report;
  for (const auto& line : lines) {
    if (line.rfind("selftest: runtime ", 0) == 0) report = json::parse(line.substr(18), nullptr, false);
  }
  ASSERT_TRUE(report) << app_->output();
  EXPECT_EQ((*report)["ok"], true) << report->dump();
  EXPECT_EQ((*report)["followed_instruction"], true) << report->dump();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "selftest: finished \u2014 exiting"), lines.end());
  EXPECT_EQ(lines.back(), "exit");
}

TEST_F(WindowGtk, EmbeddedFramesLoadWhileThePagesOwnNavigationAwayGoesToTheBrowser) {
  testsupport::LoopbackOrigin other(other_origin_page);
  // The fixture page, embedding a frame from an origin the policy refuses and, once the frame has
  // loaded, sending itself to a mail address (the mail program's) and then to that origin.
  const auto web = home_.path() / "web";
  std::filesystem::create_directories(web);
  std::filesystem::copy_file(kFixturePage / "engine.mjs", web / "engine.mjs");
  std::string index = testsupport::read_text(kFixturePage / "index.html");
  const std::string extra = "<iframe src=\"" + other.origin() +
                            "/framed\" onload=\"location.href = 'mailto:someone@example.invalid'; "
                            "setTimeout(() => { location.href = '" +
                            other.origin() + "/away'; }, 200)\"></iframe>\n</body>";
  index.replace(index.rfind("</body>"), 7, extra);
  testsupport::write_text(web / "index.html", index);

  start(web);
  ASSERT_TRUE(eventually([&] { return engine_ready(); })) << app_->output();
  ASSERT_TRUE(app_->wait_for_output("open externally: " + other.origin() + "/away")) << app_->output();
  ASSERT_TRUE(eventually([&] { return opened().size() == 2; }));
  auto sent = opened();  // two openers started one after the other: either may write first
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{other.origin() + "/away", "mailto:someone@example.invalid"}));
  EXPECT_TRUE(app_->wait_for_output("open externally: mailto:someone@example.invalid")) << app_->output();
  // The frame loaded; the refused address was judged before the page asked the network for it.
  const auto paths = other.paths();
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/framed"), paths.end());
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/away"), 0);
  // The page stayed: it answers after its refused navigation.
  EXPECT_EQ(chat("after the refused navigation", false), "after the refused navigation");
  ::kill(app_->pid(), SIGTERM);
  EXPECT_EQ(app_->wait_exit(10s), 0) << app_->output();
}

}  // namespace
