// The page's key check (runtime/check) and the runtime self-test, against the real app with the
// fixture engine page connected.
#include "bridge_e2e.h"

namespace bridge_e2e {
namespace {

class RuntimeCheck : public BridgeE2E {
 protected:
  // Posts `token` to the page API and returns the verdict. The status must be 200 even for a bad
  // key, since the result is in the body; an empty body is parsed as {} because json::parse throws
  // on empty input.
  json check(const std::string& token) {
    auto r = page_call("POST", "/__qb/runtime/check", json{{"token", token}}.dump());
    EXPECT_EQ(r.status, 200) << r.raw;
    return json::parse(r.body.empty() ? "{}" : r.body);
  }
};

TEST_F(RuntimeCheck, ReportsWhatTheWindowsKeyOpens) {
  start_app();
  // Without an engine page the models request fails although the key is right, so
  // token_matches_current is true while the state is misconfigured.
  auto before = check(key());
  EXPECT_EQ(before["state"], "misconfigured");
  EXPECT_EQ(before["code"], "http_503") << "no engine page yet: " << before.dump();
  EXPECT_EQ(before["token_matches_current"], true);

  auto page = start_page();
  // The space and line feed around the key must not count against it.
  auto ok = check(" " + key() + "\n");
  // The whole object is compared, so an extra field fails the test as well; the order of keys does
  // not matter.
  EXPECT_EQ(ok, (json{{"code", "ok"},
                      {"detail", "GET /v1/models on 127.0.0.1:" + std::to_string(runtime_port_) +
                                     " answered 200 with 6 models (6 corvantis modes). Apps can use this URL and key."},
                      {"state", "connected"},
                      {"token_matches_current", true}}));
  // This has the form of a key but the wrong value, and must be told apart from the text further
  // down, which is reported as no key loaded.
  auto wrong = check("0123456789abcdef0123456789abcdef");
  EXPECT_EQ(wrong["state"], "unauthorized");
  EXPECT_EQ(wrong["code"], "runtime_token_mismatch");
  EXPECT_EQ(wrong["token_matches_current"], false);
  auto empty = check("in-tab");
  EXPECT_EQ(empty["code"], "runtime_token_not_loaded");
  EXPECT_EQ(empty["token_matches_current"], false);
}

TEST_F(RuntimeCheck, SaysSoWhenTheRuntimePortIsTaken) {
  const auto port = testsupport::free_port();
  // The blocker must hold the port before the app starts. start_app still succeeds, because it
  // waits only for the line about the page's port.
  testsupport::PortBlocker blocker("127.0.0.1", port);
  ASSERT_TRUE(blocker.ok());
  start_app({}, port);
  auto r = check("whatever");
  EXPECT_EQ(r["state"], "misconfigured");
  EXPECT_EQ(r["code"], "runtime_not_listening");
  // Only the beginning is compared; whatever follows "is in use" is left open.
  EXPECT_EQ(r["detail"].get<std::string>().rfind("The Runtime is not listening on 127.0.0.1:" + std::to_string(port) +
                                                    " (port " + std::to_string(port) + " is in use",
                                                0),
            0u)
      << r.dump();
}

// Enabled once start-up starts the self-test threads (start_selftest) for QB_MAC_SELFTEST.
TEST_F(RuntimeCheck, RuntimeSelftestPassesWithTheFixturePageAndExitsZero) {
  start_app({{"QB_MAC_SELFTEST", "runtime"}});
  auto page = start_page();
  ASSERT_TRUE(app_->wait_for_output("selftest: runtime {", std::chrono::seconds(30))) << app_->output();
  // The output is read after the exit, so the report line and the closing message are both
  // complete by then.
  const auto exit = app_->wait_exit(std::chrono::seconds(20));
  const std::string out = app_->output();
  const auto at = out.find("selftest: runtime {");
  // "selftest: runtime " is 18 characters long, so at + 18 is the opening brace, and the length
  // runs from there to the end of that line.
  const auto report = json::parse(out.substr(at + 18, out.find('\n', at) - at - 18));
  EXPECT_EQ(report["ok"], true) << report.dump();
  EXPECT_EQ(report["followed_instruction"], true);
  EXPECT_EQ(report["chat"]["model"], "corvantis/auto");
  EXPECT_NE(out.find("selftest: finished \xE2\x80\x94 exiting"), std::string::npos) << out;
  EXPECT_EQ(exit, 0);
}

}  // namespace
}  // namespace bridge_e2e
