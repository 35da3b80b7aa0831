// The page server's and the Runtime API's doors over a fake system: who owns the peer decides (or
// is named for the cap), a failed lookup closes (or names nobody), and the log hears of refusals
// at most once a minute per user.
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

// The Runtime API's door serves everyone and names the user at the other end for the cap's
// sharing; one that cannot be found is its address (nothing named), said once a minute. The
// page's door names the app's user for every connection it let in, without asking again.
TEST(PeerUserGate, NamesTheOwnerOfEachConnectionAndNothingWhenItCannotBeFound) {
  testing::LogCapture log;
  platform::FakeEnv env;
  std::optional<unsigned> owner;  // none: the lookup fails
  int asked = 0;
  env.peer_owner_handler = [&](const platform::TcpEnd&, const platform::TcpEnd&) -> base::Result<unsigned> {
    ++asked;
    if (!owner) return base::err(base::ErrCode::io, "socket table: socket: Too many open files (os error 24)");
    return *owner;
  };
  PeerUserGate gate(env);
  struct Case {
    std::optional<unsigned> owner;
    std::optional<unsigned> named;
  } cases[] = {{65534u, 65534u}, {501u, 501u}, {std::nullopt, std::nullopt}, {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    owner = c.owner;
    EXPECT_TRUE(gate.admit(loopback(8088), loopback(40001)));
    EXPECT_EQ(gate.peer_user(loopback(8088), loopback(40001)), c.named) << c.owner.value_or(~0u);
  }
  EXPECT_EQ(asked, 4);
  EXPECT_EQ(log.lines(), (Lines{"runtime: the owner of a connection from port 40001 could not be found (socket "
                                "table: socket: Too many open files (os error 24)); it counts as its address at "
                                "the connection cap"}));

  OwnUserGate page(env);
  asked = 0;
  EXPECT_EQ(page.peer_user(loopback(47321), loopback(40001)), 501u);
  EXPECT_EQ(asked, 0);
}

}  // namespace
}  // namespace app
