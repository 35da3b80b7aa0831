// The owner of the socket at the other end of a loopback connection, from the kernel's socket
// table, for real sockets of this process (and, as root, of another user).
#include "platform/system/socket_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "base/fs/unique_fd.h"

namespace {

using platform::TcpEnd;

using Fd = base::UniqueFd;

TcpEnd end_of(const sockaddr_storage& sa) {
  TcpEnd e;
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    std::memcpy(e.bytes.data(), &in.sin_addr, 4);
    e.port = ntohs(in.sin_port);
  } else {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
    std::memcpy(e.bytes.data(), &in6.sin6_addr, 16);
    e.v6 = true;
    e.port = ntohs(in6.sin6_port);
  }
  return e;
}

sockaddr_storage address(const std::string& ip, std::uint16_t port, socklen_t* len) {
  sockaddr_storage sa{};
  if (ip.find(':') == std::string::npos) {
    auto& in = reinterpret_cast<sockaddr_in&>(sa);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &in.sin_addr);
    *len = sizeof in;
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(sa);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    ::inet_pton(AF_INET6, ip.c_str(), &in6.sin6_addr);
    *len = sizeof in6;
  }
  return sa;
}

// A listening socket on `ip` (IPv6 dual-stack when `dual`) and a free port.
Fd listen_on(const std::string& ip, bool dual, sockaddr_storage* bound, socklen_t* len) {
  *bound = address(ip, 0, len);
  Fd fd(::socket(bound->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (dual) {
    const int off = 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(bound), *len) != 0 || ::listen(fd.get(), 8) != 0) return Fd();
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(bound), len);
  return fd;
}

// One connection taken from `listener`, with its ends as the server sees them.
struct Accepted {
  Fd fd;
  TcpEnd local, peer;
};
std::optional<Accepted> accept_from(int listener) {
  Accepted a;
  a.fd = Fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  sockaddr_storage l{}, p{};
  socklen_t ll = sizeof l, pl = sizeof p;
  if (a.fd.get() < 0 || ::getsockname(a.fd.get(), reinterpret_cast<sockaddr*>(&l), &ll) != 0 ||
      ::getpeername(a.fd.get(), reinterpret_cast<sockaddr*>(&p), &pl) != 0) {
    return std::nullopt;
  }
  a.local = end_of(l);
  a.peer = end_of(p);
  return a;
}

// A listener on `listen_ip` with one connection to `connect_ip` (from `source_ip` when given),
// accepted.
struct Loop {
  Fd listener, client;
  std::optional<Accepted> accepted;

  Loop(const std::string& listen_ip, const std::string& connect_ip, bool dual = false,
       const std::string& source_ip = "") {
    sockaddr_storage la{};
    socklen_t len = 0;
    listener = listen_on(listen_ip, dual, &la, &len);
    if (listener.get() < 0) return;
    sockaddr_storage ca = address(connect_ip, end_of(la).port, &len);
    client = Fd(::socket(ca.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!source_ip.empty()) {
      socklen_t slen = 0;
      sockaddr_storage sa = address(source_ip, 0, &slen);
      if (::bind(client.get(), reinterpret_cast<sockaddr*>(&sa), slen) != 0) return;
    }
    if (::connect(client.get(), reinterpret_cast<sockaddr*>(&ca), len) != 0) return;
    accepted = accept_from(listener.get());
  }
  bool ok() const { return accepted.has_value(); }
  const TcpEnd& local() const { return accepted->local; }
  const TcpEnd& peer() const { return accepted->peer; }
};

TEST(TcpPeerOwner, FindsTheClientsOwnerOverIpv4Ipv6AndMappedAddresses) {
  struct Case {
    const char* listen;
    const char* connect;
    bool dual;
    bool peer_v6;
    const char* source = "";
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", false, false},
      {"127.0.0.1", "127.0.0.1", false, false, "127.0.0.2"},  // another address of the loopback net
      {"::1", "::1", false, true},
      {"::", "127.0.0.1", true, true},  // seen as ::ffff:127.0.0.1 by a dual-stack listener
  };
  for (const auto& c : cases) {
    Loop loop(c.listen, c.connect, c.dual, c.source);
    if (!loop.ok() && std::string(c.listen).find(':') != std::string::npos) continue;  // no IPv6 here
    ASSERT_TRUE(loop.ok()) << c.listen << " <- " << c.connect;
    EXPECT_EQ(loop.peer().v6, c.peer_v6) << c.connect;
    const auto owner = platform::tcp_peer_owner(loop.local(), loop.peer());
    ASSERT_TRUE(owner.ok()) << c.listen << " <- " << c.connect << ": " << owner.error();
    EXPECT_EQ(*owner, ::geteuid()) << c.connect;
  }
}

// Nothing answers for a connection whose client is not an open socket: a lookup that finds no
// such connection, a client that has closed its socket (the kernel keeps a closing entry that
// reports uid 0, which must not pass for root's), or the ends of a listener.
TEST(TcpPeerOwner, FailsWhenNoOpenSocketOfAProcessIsAtThePeersEnd) {
  Loop loop("127.0.0.1", "127.0.0.1");
  ASSERT_TRUE(loop.ok());

  TcpEnd nobody = loop.peer();
  nobody.port = static_cast<std::uint16_t>(nobody.port == 65535 ? 1 : nobody.port + 1);
  auto r = platform::tcp_peer_owner(loop.local(), nobody);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.code(), base::ErrCode::not_found) << r.error();

  // The listener's address at the peer's end, from a port with no connection to it: the kernel's
  // lookup falls back to the listener, which is nobody's client.
  TcpEnd elsewhere = loop.peer();
  elsewhere.port = nobody.port;
  r = platform::tcp_peer_owner(elsewhere, loop.local());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.code(), base::ErrCode::not_found) << r.error();

  loop.client.reset();
  r = platform::tcp_peer_owner(loop.local(), loop.peer());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.code(), base::ErrCode::not_found) << r.error();

  TcpEnd mixed = loop.peer();
  mixed.v6 = true;  // a plain IPv6 address against an IPv4 one
  mixed.bytes[0] = 0xfe;
  EXPECT_FALSE(platform::tcp_peer_owner(loop.local(), mixed).ok());
}

// As root: a client whose socket another user made is that user's, whoever runs the server.
TEST(TcpPeerOwner, NamesAnotherUsersClient) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a socket as another user needs root";
  constexpr uid_t kNobody = 65534;
  sockaddr_storage la{};
  socklen_t len = 0;
  Fd listener = listen_on("127.0.0.1", false, &la, &len);
  ASSERT_GE(listener.get(), 0);
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls here.
    char c = 'x';
    if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) c = 'u';
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c == 'x' && ::connect(fd, reinterpret_cast<sockaddr*>(&la), len) != 0) c = 'c';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);
    _exit(0);
  }
  char c = 0;
  const bool told = ::read(ready[0], &c, 1) == 1;
  std::optional<Accepted> accepted;
  std::optional<base::Result<unsigned>> owner;
  if (c == 'x') accepted = accept_from(listener.get());
  if (accepted) owner = platform::tcp_peer_owner(accepted->local, accepted->peer);
  (void)!::write(done[1], "x", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
  ASSERT_TRUE(told);
  if (c == 'u') GTEST_SKIP() << "uid 65534 cannot be taken here (a user namespace without it)";
  ASSERT_EQ(c, 'x');
  ASSERT_TRUE(owner);
  ASSERT_TRUE(owner->ok()) << owner->error();
  EXPECT_EQ(**owner, kNobody);
}

}  // namespace
