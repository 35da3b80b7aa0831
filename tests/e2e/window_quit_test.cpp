// The app's window program without a display (the headless shell): what a user sees of the
// window setup in the log, quitting by signal while idle and while the page reports jobs, the
// park hook, and a self-test that ends the app through its exit request.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <fstream>
#include <regex>

#include "tests/support/app_process.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"

using testsupport::AppProcess;
using testsupport::build_request;
using testsupport::http_exchange;
using namespace std::chrono_literals;

namespace {

// Each test calls start() first, because page() and token() need the port that it reads from the
// app's output. The home folder belongs to the fixture, so an app started again in the same test
// finds the same home and web root.
class WindowQuit : public ::testing::Test {
 protected:
  void SetUp() override {
    web_ = home_.path() / "web";
    // The page source holds only this marker, yet token() finds a token tag in what the app
    // serves: the tags are put in while serving.
    testsupport::write_text(web_ / "index.html", "<head>\n  <!--QB_MAC_META-->\n</head><body></body>");
  }

  // Starts the app headless and waits until the cockpit load is under way.
  void start(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env = {{"HOME", home_.path().string()},
                                              {"QB_MAC_RUNTIME_PORT", std::to_string(testsupport::free_port())},
                                              {"QB_MAC_WEB_ROOT", web_.string()},
                                              {"DISPLAY", ""},
                                              {"WAYLAND_DISPLAY", ""}};
    // Entries in extra win over the defaults above, since operator[] overwrites an existing key.
    for (auto& [k, v] : extra) env[k] = v;
    app_ = std::make_unique<AppProcess>(testsupport::app_binary(), env);
    // The open parenthesis ends the match before the true or false that follows. The "serving"
    // line is logged earlier in the setup, so once this wait succeeds the search below can find
    // the port.
    ASSERT_TRUE(app_->wait_for_output("cockpit loading (")) << app_->output();
    std::smatch m;
    const std::string out = app_->output();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("serving .* on http://127\\.0\\.0\\.1:(\\d+)/")));
    page_port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
  }

  // Every target but "/" carries the token. That exception also ends the recursion, because
  // token() itself calls page("GET", "/"). A failed exchange is recorded as a test failure and
  // gives back a default response, so callers can still read its status and body.
  testsupport::RawResponse page(const std::string& method, const std::string& target,
                                std::optional<std::string> body = std::nullopt) {
    const std::string host = "127.0.0.1:" + std::to_string(page_port_);
    std::vector<std::pair<std::string, std::string>> headers;
    if (target != "/") headers.emplace_back("X-QB-Mac-Token", token());
    if (body) headers.emplace_back("Content-Type", "application/json");
    auto r = http_exchange("127.0.0.1", page_port_,
                           build_request(method, target, host, headers,
                                         body ? std::optional<std::string_view>(*body) : std::nullopt));
    EXPECT_TRUE(r) << method << " " << target;
    return r.value_or(testsupport::RawResponse{});
  }

  // Fetched from the served page on first use and then kept, so later requests cost one exchange
  // instead of two.
  std::string token() {
    if (token_.empty()) {
      const std::string html = page("GET", "/").body;
      std::smatch m;
      EXPECT_TRUE(std::regex_search(html, m, std::regex("qb-mac-token\" content=\"([0-9a-f]{32})\""))) << html;
      token_ = m[1];
    }
    return token_;
  }

  // Cuts everything up to and including the first "] " from a line, so tests compare only the
  // message: "[12:00] exit" becomes "exit". A line without that mark is kept whole, and a log that
  // can't be opened gives an empty list.
  std::vector<std::string> log_lines() const {
    std::ifstream in(home_.path() / "Library/Logs/com.corvantis.quellbrook-m1-m4/quellbrook.log");
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
      const auto sp = line.find("] ");
      lines.push_back(sp == std::string::npos ? line : line.substr(sp + 2));
    }
    return lines;
  }

  // Reads the log file anew on each call and compares whole messages, so a line that merely starts
  // with the text does not count.
  bool logged(const std::string& line) const {
    const auto lines = log_lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  testsupport::TempDir home_{"qb-window-home"};
  std::filesystem::path web_;
  std::unique_ptr<AppProcess> app_;
  std::uint16_t page_port_ = 0;
  std::string token_;
};

TEST_F(WindowQuit, SetupLogsItsStepsAndAnIdleSigtermExitsZeroAfterThePause) {
  start();
  // Taken before the signal goes out, so the measured span covers the whole pause and can only be
  // longer than it.
  const auto sent = std::chrono::steady_clock::now();
  ::kill(app_->pid(), SIGTERM);
  EXPECT_EQ(app_->wait_exit(10s), 0) << app_->output();
  // The pause is a sleep, so it is never shorter.
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 1400ms);

  const auto lines = log_lines();
  // Has to stop the test here, as back() on an empty vector is undefined.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "exit");
  // Gives the index of the first line with this prefix. A missing line is recorded as a failure at
  // once, so the -1 can't slip through the order checks below, where it would compare as the
  // smallest.
  const auto at = [&](const std::string& prefix) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].rfind(prefix, 0) == 0) return static_cast<long>(i);
    }
    ADD_FAILURE() << "no line starting with " << prefix;
    return -1L;
  };
  // In the setup's order.
  const long serving = at("serving "), prefs = at("webkit: "), gate = at("quit gate installed (applicationShouldTerminate:)"),
             occlusion = at("webkit: window occlusion detection off (page stays active behind other windows): false"),
             cockpit = at("cockpit loading (injected scripts removed: true)");
  EXPECT_LT(serving, prefs);
  EXPECT_LT(prefs, gate);
  EXPECT_LT(gate, occlusion);
  EXPECT_LT(occlusion, cockpit);
  EXPECT_NE(lines[static_cast<std::size_t>(prefs)].find("WebGPUEnabled=true"), std::string::npos);
  EXPECT_FALSE(logged("quit requested with 0 running, 0 queued \u2014 asking"));
}

TEST_F(WindowQuit, BusyPageMakesQuitAskAndTheAppStaysUntilTheJobsEnd) {
  start();
  ASSERT_EQ(page("POST", "/__qb/activity", R"({"busy":true,"running":2,"queued":1})").status, 200);
  ::kill(app_->pid(), SIGTERM);
  // Without a display nobody can answer the question: it counts as "Keep Running".
  ASSERT_TRUE(app_->wait_for_output("quit cancelled \u2014 jobs keep running", 10s)) << app_->output();
  EXPECT_TRUE(logged("quit requested with 2 running, 1 queued \u2014 asking"));
  // A zero wait only asks whether the process has ended; nullopt means it is still running.
  EXPECT_EQ(app_->wait_exit(0ms), std::nullopt);
  EXPECT_EQ(page("GET", "/__qb/ping").status, 200);  // still serving its page

  // The page has to report itself idle before the second signal, or the quit would lead to the
  // same question again. SIGINT is used this time, so both signals are seen to end the app.
  ASSERT_EQ(page("POST", "/__qb/activity", R"({"busy":false,"running":0,"queued":0})").status, 200);
  ::kill(app_->pid(), SIGINT);
  EXPECT_EQ(app_->wait_exit(10s), 0) << app_->output();
  EXPECT_EQ(log_lines().back(), "exit");
}

TEST_F(WindowQuit, ParkHookParksTheWindowAndThePageKeepsAnswering) {
  start({{"QB_MAC_TEST_PARK_AFTER_S", "0"}});
  ASSERT_TRUE(app_->wait_for_output("window closed \u2014 parked (engine keeps running, page stays active)"))
      << app_->output();
  EXPECT_TRUE(logged("NOTE: QB_MAC_TEST_PARK_AFTER_S=0 \u2014 the window will be parked as if closed (test only)"));
  EXPECT_EQ(page("GET", "/__qb/ping").status, 200);
  ::kill(app_->pid(), SIGTERM);
  EXPECT_EQ(app_->wait_exit(10s), 0) << app_->output();
}

TEST_F(WindowQuit, PageSelftestReportEndsTheAppWithZero) {
  // The ampersand and the quotes would break out of the attribute or change its value if they were
  // copied as they are; the check below expects them as &amp; and &quot;.
  start({{"QB_MAC_SELFTEST", "page & \"more\""}});
  EXPECT_NE(page("GET", "/").body.find("<meta name=\"qb-mac-selftest\" content=\"page &amp; &quot;more&quot;\">"),
            std::string::npos);
  // Jobs reported as running do not hold the self-test's exit back.
  ASSERT_EQ(page("POST", "/__qb/activity", R"({"busy":true,"running":1,"queued":0})").status, 200);
  // This report is what ends the app: no signal is sent in this test.
  ASSERT_EQ(page("POST", "/__qb/diag", R"({"selftest":{"ok":true}})").status, 200);
  EXPECT_EQ(app_->wait_exit(15s), 0) << app_->output();
  const auto lines = log_lines();
  EXPECT_TRUE(logged("selftest: finished \u2014 exiting"));
  EXPECT_EQ(lines.back(), "exit");
  EXPECT_FALSE(logged("quit requested with 1 running, 0 queued \u2014 asking"));
}

TEST_F(WindowQuit, QuittingWhileFilesAreServedExitsZero) {
  // Two MiB per answer keeps each transfer going long enough for the signal to land in the middle
  // of one.
  testsupport::write_text(web_ / "model.bin", std::string(2 * 1024 * 1024, 'm'));
  for (int round = 0; round < 2; ++round) {
    start();
    // Clients that keep downloading while the app quits: the page server is mid-answer when
    // the process ends.
    std::atomic<bool> stop{false};
    // Counts answers from all clients together. Waiting for 8 shows that downloads are flowing,
    // not that each of the 8 clients has had one.
    std::atomic<int> served{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i) {
      clients.emplace_back([&] {
        const std::string host = "127.0.0.1:" + std::to_string(page_port_);
        while (!stop) {
          auto r = http_exchange("127.0.0.1", page_port_, build_request("GET", "/model.bin", host), false, 2s);
          if (r && r->status == 200) ++served;
        }
      });
    }
    while (served < 8) std::this_thread::sleep_for(5ms);
    ::kill(app_->pid(), SIGTERM);
    // The clients keep asking until the app has ended, so stop is set only after this wait. The
    // exit code is checked after the joins: a failed ASSERT returns from the test, and destroying
    // a thread that is still joinable would terminate the whole test program.
    const auto code = app_->wait_exit(10s);
    stop = true;
    for (auto& c : clients) c.join();
    ASSERT_EQ(code, 0) << app_->output();
    EXPECT_EQ(log_lines().back(), "exit");
  }
}

}  // namespace
