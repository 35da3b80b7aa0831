// The app and the installer write one key store: keys the installer's helper seals open in the
// app, keys stored through the app's page survive the installer's writes, and both writing at the
// same moment lose nothing. Both programs are the ones built in this tree, on one HOME.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/crypto/envelope.h"
#include "base/fs/atomic_file.h"
#include "base/identity.h"
#include "base/keystore/key_table.h"
#include "base/proc/process.h"
#include "tests/support/app_process.h"
#include "tests/support/http_client.h"
#include "tests/support/sealed_keys.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::AppProcess;

constexpr std::uint16_t kPagePort = 47321;

class SharedKeyStore : public ::testing::Test {
 protected:
  void SetUp() override {
    web_ = home_.path() / "web";
    testsupport::write_text(web_ / "index.html", "<head><!--QB_MAC_META--></head>");
    store_ = home_.path() / "Library" / "Application Support" / base::kAppBundleId;
  }
  void start_app() {
    app_ = std::make_unique<AppProcess>(testsupport::app_binary(),
                                        std::map<std::string, std::string>{
                                            {"HOME", home_.path().string()},
                                            {"QB_MAC_RUNTIME_PORT", std::to_string(testsupport::free_port())},
                                            {"QB_MAC_WEB_ROOT", web_.string()},
                                            {"DISPLAY", ""},
                                            {"WAYLAND_DISPLAY", ""}});
    ASSERT_TRUE(app_->wait_for_output("serving ")) << app_->output();
    const std::string host = "127.0.0.1:" + std::to_string(kPagePort);
    const auto index = testsupport::http_exchange("127.0.0.1", kPagePort, testsupport::build_request("GET", "/", host));
    ASSERT_TRUE(index);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(index->body, m, std::regex("qb-mac-token\" content=\"([0-9a-f]{32})\"")));
    token_ = m[1];
  }
  // The app's page stores a key; the providers whose keys open afterwards.
  std::vector<std::string> app_store(const std::string& provider, const std::string& value) {
    const std::string host = "127.0.0.1:" + std::to_string(kPagePort);
    const std::string body = json{{"provider", provider}, {"value", value}}.dump();
    const auto r = testsupport::http_exchange(
        "127.0.0.1", kPagePort,
        testsupport::build_request("POST", "/__qb/keys", host, {{"X-QB-Mac-Token", token_}, {"Content-Type", "application/json"}}, body));
    if (!r || r->status != 200) {
      ADD_FAILURE() << (r ? r->raw : "no answer");
      return {};
    }
    return json::parse(r->body)["providers"].get<std::vector<std::string>>();
  }
  // The installer's helper seals `keys` into the app's store, as the key-save job has it do.
  void installer_seal(const std::map<std::string, std::string>& keys, const std::string& name = "task.json") {
    const fs::path task = home_.path() / name;
    testsupport::write_text(task, json{{"ops", {{{"op", "keys"}, {"dir", store_.string()}, {"owner", nullptr}, {"keys", keys}}}}}.dump());
    auto r = base::run_and_wait({QB_INSTALLER_BINARY, "--elevated-task", task.string()});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 0) << r->err;
  }
  // Every key of the store opened with its key file, the way either program reads it.
  std::map<std::string, std::string> opened() { return testsupport::opened_keys(store_); }

  testsupport::TempDir home_{"qb-shared-store"};
  fs::path web_;
  fs::path store_;
  std::string token_;
  std::unique_ptr<AppProcess> app_;
};

TEST_F(SharedKeyStore, EachProgramOpensWhatTheOtherSealed) {
  // The installer goes first, before the app ever ran: it makes the store and its key.
  installer_seal({{"anthropic", "sk-from-installer"}});
  start_app();
  EXPECT_NE(app_->output().find("keys for: anthropic"), std::string::npos) << app_->output();

  // The app keeps the installer's key when it stores its own, and the installer keeps the app's.
  EXPECT_EQ(app_store("openai", "sk-from-app"), (std::vector<std::string>{"anthropic", "openai"}));
  installer_seal({{"xai", "sk-x"}, {"anthropic", "sk-anthropic-2"}});
  EXPECT_EQ(opened(), (std::map<std::string, std::string>{
                          {"anthropic", "sk-anthropic-2"}, {"openai", "sk-from-app"}, {"xai", "sk-x"}}));
  // Keys the installer wrote while the app ran survive the app's next change.
  EXPECT_EQ(app_store("google", "g-from-app"), (std::vector<std::string>{"anthropic", "google", "openai", "xai"}));
  EXPECT_EQ(opened().at("anthropic"), "sk-anthropic-2");
}

TEST_F(SharedKeyStore, BothWritingAtOnceLoseNothing) {
  start_app();
  const std::vector<std::string> providers = {"nvidia", "openai", "anthropic", "google", "openrouter", "opencode-go", "xai"};
  constexpr int kRounds = 12;
  std::thread installer([&] {
    for (int i = 0; i < kRounds; ++i) installer_seal({{"installer-" + std::to_string(i), "v" + std::to_string(i)}}, "task" + std::to_string(i) + ".json");
  });
  for (int i = 0; i < kRounds; ++i) {
    for (const auto& p : providers) app_store(p, p + "-" + std::to_string(i));
  }
  installer.join();

  const auto keys = opened();
  for (int i = 0; i < kRounds; ++i) EXPECT_EQ(keys.at("installer-" + std::to_string(i)), "v" + std::to_string(i));
  for (const auto& p : providers) EXPECT_EQ(keys.at(p), p + "-" + std::to_string(kRounds - 1));
  EXPECT_EQ(keys.size(), providers.size() + kRounds);
}

}  // namespace
