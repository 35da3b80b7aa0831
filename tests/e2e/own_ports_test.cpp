// Tests that bind the app's fixed page ports run in a network namespace of their own: a socket
// that holds the first page port where the test runner runs does not reach them. The port is held
// the way the busy machine held it: by a client connection whose own port it is (any program's
// outgoing connection may get it, the page ports lie in the ephemeral range).
//
// This test runs in a namespace of its own too, so the port it holds is nobody else's business;
// it then starts the page-server test through the same launcher, as its CTest entry does.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/proc/process.h"

namespace {

constexpr std::uint16_t kFirstPagePort = 47321;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// True when 127.0.0.1:port cannot be bound as a server binds it (SO_REUSEADDR).
bool server_bind_fails(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = loopback(port);
  const bool failed = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
  ::close(fd);
  return failed;
}

TEST(OwnPorts, APageServerTestPassesWhileAClientConnectionHoldsThePagePortOutsideIt) {
  const auto probe = base::run_and_wait({QB_OWN_NETWORK, "--probe"});
  if (!probe.ok() || probe->status != 0) {
    GTEST_SKIP() << "no network namespace can be made here (the page-port tests keep their lock): "
                 << (probe.ok() ? probe->err : probe.error());
  }
  // A connection from 127.0.0.1:47321 to a listener of ours.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in any = loopback(0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof any;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&any), &len);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from = loopback(kFirstPagePort);
  ASSERT_EQ(::bind(client, reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << std::strerror(errno);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&any), sizeof any), 0) << std::strerror(errno);
  ASSERT_TRUE(server_bind_fails(kFirstPagePort));

  const auto run = base::run_and_wait({QB_OWN_NETWORK, "--reserve", QB_PAGE_PORT_RANGE, "--", QB_PAGE_SERVER_TEST});
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->status, 0) << run->out << run->err;
  EXPECT_NE(run->out.find("[  PASSED  ]"), std::string::npos) << run->out;
  EXPECT_EQ(run->out.find("[  FAILED  ]"), std::string::npos) << run->out;
  ::close(client);
  ::close(listener);
}

}  // namespace
