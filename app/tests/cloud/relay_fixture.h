#pragma once
// A page server, a key store with a key for every provider, and a fake provider standing in for
// all seven; call() sends one page request through relay_cloud_call.
#include <gtest/gtest.h>

#include <thread>

#include "app/src/cloud/cloud_relay.h"
#include "app/tests/cloud/fake_provider.h"
#include "platform/env/fake_env.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"

namespace cloudtest {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Splits a page API target "/__qb/cloud/<provider><path>?<query>" the way the router does.
inline app::CloudRelayCall call_for(std::unique_ptr<base::http::Request> req,
                                    std::shared_ptr<app::CloudContext> ctx) {
  std::string rest = req->target().substr(std::string("/__qb/cloud/").size());
  std::optional<std::string> query;
  if (auto q = rest.find('?'); q != std::string::npos) {
    query = rest.substr(q + 1);
    rest.resize(q);
  }
  const auto slash = rest.find('/');
  std::string provider = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  return app::CloudRelayCall{std::move(req), std::move(provider), std::move(path), std::move(query), std::move(ctx)};
}

class RelayFixture : public ::testing::Test {
 protected:
  struct PageAnswer {
    testsupport::RawResponse response;
    std::string log;
  };

  void SetUp() override { make_context({}); }

  // (Re)builds the context over `env`; every provider points at the fake unless `overrides` says
  // otherwise.
  void make_context(app::CloudAgentOverrides overrides, platform::Env& env = platform::system_env()) {
    if (!store_.slot) {
      store_ = app::open_key_store(base::posix_file_ops(), home_.path() / "state");
      for (const auto& p : app::CLOUD_PROVIDERS) ASSERT_TRUE(app::key_store_set(*store_.slot, p.id, "k-" + std::string(p.id)));
    }
    for (const auto& p : app::CLOUD_PROVIDERS) overrides.base_urls.try_emplace(std::string(p.id), fake_.url());
    ctx_ = app::make_cloud_context(store_, app::build_cloud_agent(env, std::move(overrides)));
  }

  std::string request_text(std::string_view method, std::string_view target, const Pairs& headers = {},
                           std::optional<std::string_view> body = std::nullopt) const {
    return testsupport::build_request(method, target, "127.0.0.1:" + std::to_string(page_->port()), headers, body);
  }

  // Takes the next page request and relays it on this thread; the log lines written meanwhile.
  std::string relay_next(const std::function<void(app::CloudRelayCall&)>& adjust = {}) {
    auto req = page_->recv_timeout(std::chrono::seconds(10));
    EXPECT_TRUE(req.ok() && *req);
    if (!req.ok() || !*req) return {};
    auto call = call_for(std::move(*req), ctx_);
    if (adjust) adjust(call);
    ::testing::internal::CaptureStderr();
    app::relay_cloud_call(std::move(call));
    return ::testing::internal::GetCapturedStderr();
  }

  PageAnswer call(std::string_view method, std::string_view target, const Pairs& headers = {},
                  std::optional<std::string_view> body = std::nullopt,
                  const std::function<void(app::CloudRelayCall&)>& adjust = {}) {
    const std::string text = request_text(method, target, headers, body);
    std::optional<testsupport::RawResponse> response;
    std::thread client([&] { response = testsupport::http_exchange("127.0.0.1", page_->port(), text, method == "HEAD"); });
    PageAnswer out;
    out.log = relay_next(adjust);
    client.join();
    EXPECT_TRUE(response) << "no answer to " << method << " " << target;
    if (response) out.response = std::move(*response);
    return out;
  }

  testsupport::TempDir home_{"qb-cloud"};
  app::OpenedKeyStore store_;
  FakeProvider fake_;
  std::shared_ptr<base::http::Server> page_ = *base::http::Server::bind("127.0.0.1", 0);
  std::shared_ptr<app::CloudContext> ctx_;
};

}  // namespace cloudtest
