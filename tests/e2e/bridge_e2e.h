#pragma once
// The app with the fixture engine page (run by Node) connected: start both, find the ports, the
// page token and the Runtime API key, and call the Runtime API with curl like a user would.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/proc/process.h"
#include "tests/support/app_process.h"
#include "tests/support/eventually.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"

#ifndef QB_SOURCE_DIR
#define QB_SOURCE_DIR ""
#endif

namespace bridge_e2e {

using nlohmann::json;
using testsupport::AppProcess;
using testsupport::RawResponse;

inline const std::string kSourceDir = QB_SOURCE_DIR;
inline const std::string kFixturePage = kSourceDir + "/tests/fixtures/engine-page";
inline const std::string kNodeDir = kSourceDir + "/tests/node";

class BridgeE2E : public ::testing::Test {
 protected:
  // Starts the app serving the fixture page; waits until both listeners are up.
  void start_app(std::map<std::string, std::string> extra = {}, std::uint16_t runtime_port = 0) {
    runtime_port_ = runtime_port ? runtime_port : testsupport::free_port();
    std::map<std::string, std::string> env = {{"HOME", home_.path().string()},
                                              {"QB_MAC_RUNTIME_PORT", std::to_string(runtime_port_)},
                                              {"QB_MAC_WEB_ROOT", kFixturePage},
                                              {"DISPLAY", ""},
                                              {"WAYLAND_DISPLAY", ""}};
    for (auto& [k, v] : extra) env[k] = v;
    app_ = std::make_unique<AppProcess>(testsupport::app_binary(), env);
    ASSERT_TRUE(app_->wait_for_output("serving ")) << app_->output();
    std::smatch m;
    const std::string out = app_->output();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("serving .* on http://127\\.0\\.0\\.1:([0-9]+)/"))) << out;
    page_port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
  }

  // Starts the fixture engine page in Node; waits until it polls.
  std::unique_ptr<AppProcess> start_page() {
    auto page = std::make_unique<AppProcess>(
        "/usr/bin/env", std::map<std::string, std::string>{},
        std::vector<std::string>{"node", kNodeDir + "/engine_page.mjs", page_url()});
    EXPECT_TRUE(page->wait_for_output("fixture page: polling as")) << page->output();
    // Ready once the Runtime API hands health checks to it (each look costs a request).
    const bool ready = testsupport::eventually(
        [&] {
          auto r = testsupport::http_exchange("127.0.0.1", runtime_port_,
                                              testsupport::build_request("GET", "/healthz", "127.0.0.1"));
          return r && r->status == 200;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(50));
    EXPECT_TRUE(ready) << page->output();
    return page;
  }

  std::string page_url() const { return "http://127.0.0.1:" + std::to_string(page_port_) + "/"; }
  std::string api(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(runtime_port_) + path;
  }
  std::string key() const {
    return testsupport::read_text(home_.path() / "Library" / "Application Support" /
                                  "com.corvantis.quellbrook-m1-m4" / "runtime-token");
  }
  std::string page_token() {
    auto r = testsupport::http_exchange(
        "127.0.0.1", page_port_, testsupport::build_request("GET", "/", "127.0.0.1:" + std::to_string(page_port_)));
    std::smatch m;
    const std::string html = r ? r->body : "";
    if (!std::regex_search(html, m, std::regex("<meta name=\"qb-mac-token\" content=\"([0-9a-f]{32})\">"))) {
      ADD_FAILURE() << html;
      return {};
    }
    return m[1];
  }
  // A page API call with the page token.
  RawResponse page_call(const std::string& method, const std::string& target,
                        std::optional<std::string> body = std::nullopt) {
    const std::string req = testsupport::build_request(
        method, target, "127.0.0.1:" + std::to_string(page_port_), {{"X-QB-Mac-Token", page_token()}},
        body ? std::optional<std::string_view>(*body) : std::nullopt);
    return testsupport::http_exchange("127.0.0.1", page_port_, req).value_or(RawResponse{});
  }

  // curl with the given arguments; the answer as received (--raw keeps the chunked framing).
  RawResponse curl(std::vector<std::string> args, bool head = false) {
    std::vector<std::string> argv = {"curl", "-s", "-i", "--raw", "--max-time", "60", "-H", "Expect:"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = base::run_and_wait(argv);
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error());
    if (!out.ok()) return {};
    auto parsed = testsupport::parse_response(out->out, head);
    EXPECT_TRUE(parsed) << "curl " << args.back() << ": " << out->out << out->err;
    return parsed.value_or(RawResponse{});
  }
  std::vector<std::string> with_key(std::vector<std::string> args) {
    args.insert(args.begin(), {"-H", "Authorization: Bearer " + key()});
    return args;
  }

  // Waits until the app's output holds `text` `times` times.
  bool wait_for_count(AppProcess& p, const std::string& text, int times,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return testsupport::eventually(
        [&] {
          const std::string out = p.output();
          int n = 0;
          for (auto pos = out.find(text); pos != std::string::npos; pos = out.find(text, pos + 1)) ++n;
          return n >= times;
        },
        timeout, std::chrono::milliseconds(20));
  }

  testsupport::TempDir home_{"qbbridge"};
  std::uint16_t runtime_port_ = 0;
  std::uint16_t page_port_ = 0;
  std::unique_ptr<AppProcess> app_;
};

}  // namespace bridge_e2e
