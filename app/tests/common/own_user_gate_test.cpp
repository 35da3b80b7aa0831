// The page server's door over a fake system: who owns the peer decides, a failed lookup closes,
// and the log hears of refusals at most once a minute per user.
#include "app/src/common/own_user_gate.h"

#include <gtest/gtest.h>

#include "app/tests/native/log_capture.h"
#include "platform/env/fake_env.h"

namespace app {
namespace {
using Lines = std::vector<std::string>;

base::http::PeerAddress loopback(std::uint16_t port) {
  base::http::PeerAddress a;
  a.ip = "127.0.0.1";
  a.port = port;
  a.bytes = {127, 0, 0, 1};
  return a;
}

TEST(OwnUserGate, ServesOnlyTheAppsUserAndClosesWhenTheOwnerCannotBeFound) {
  struct Case {
    base::Result<unsigned> owner;
    bool admitted;
    Lines logged;
  } cases[] = {
      {501u, true, {}},
      {0u, false, {"page server: closed a connection of uid 0 (the page serves only uid 501)"}},
      {65534u, false, {"page server: closed a connection of uid 65534 (the page serves only uid 501)"}},
      {base::err(base::ErrCode::not_found, "socket table: the peer's socket is closed"), false,
       {"page server: closed a connection from port 40001 whose owner could not be found (socket table: the "
        "peer's socket is closed)"}},
      {base::err(base::ErrCode::permission, "socket table: socket: Permission denied"), false,
       {"page server: closed a connection from port 40001 whose owner could not be found (socket table: socket: "
        "Permission denied)"}},
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    platform::FakeEnv env;
    std::vector<std::pair<platform::TcpEnd, platform::TcpEnd>> asked;
    env.peer_owner_handler = [&](const platform::TcpEnd& local, const platform::TcpEnd& peer) {
      asked.emplace_back(local, peer);
      return c.owner;
    };
    OwnUserGate gate(env);
    const bool admitted = gate.admit(loopback(47321), loopback(40001));
    EXPECT_EQ(admitted, c.admitted) << (c.logged.empty() ? "own user" : c.logged[0]);
    EXPECT_EQ(log.lines(), c.logged);
    // The connection's own ends are what is looked up.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].first.port, 47321);
    EXPECT_EQ(asked[0].second.port, 40001);
    EXPECT_FALSE(asked[0].second.v6);
    EXPECT_EQ(asked[0].second.bytes, loopback(0).bytes);
  }
}

TEST(OwnUserGate, RefusalsAreLoggedOnceAMinuteForEachUser) {
  testing::LogCapture log;
  platform::FakeEnv env;
  std::optional<unsigned> next_owner;  // none: the lookup fails
  env.peer_owner_handler = [&](const platform::TcpEnd&, const platform::TcpEnd&) -> base::Result<unsigned> {
    if (!next_owner) return base::err(base::ErrCode::not_found, "socket table: no such connection");
    return *next_owner;
  };
  OwnUserGate gate(env);
  const auto knock = [&](std::optional<unsigned> owner) {
    next_owner = owner;
    EXPECT_FALSE(gate.admit(loopback(47321), loopback(40001))) << owner.value_or(~0u);
  };
  for (int i = 0; i < 50; ++i) knock(65534);
  knock(1001);
  knock(std::nullopt);
  knock(std::nullopt);
  env.fake_clock->advance(std::chrono::seconds(59));
  knock(65534);
  env.fake_clock->advance(std::chrono::seconds(1));
  knock(65534);
  knock(1001);
  EXPECT_EQ(log.lines(), (Lines{
                             "page server: closed a connection of uid 65534 (the page serves only uid 501)",
                             "page server: closed a connection of uid 1001 (the page serves only uid 501)",
                             "page server: closed a connection from port 40001 whose owner could not be found "
                             "(socket table: no such connection)",
                             "page server: closed a connection of uid 65534 (the page serves only uid 501)",
                             "page server: closed a connection of uid 1001 (the page serves only uid 501)",
                         }));
}

}  // namespace
}  // namespace app
