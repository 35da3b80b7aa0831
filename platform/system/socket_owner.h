#pragma once
// Who owns the socket at the other end of a local TCP connection: the kernel's socket table
// (NETLINK_SOCK_DIAG), asked for the one socket with the connection's addresses and ports.
#include <array>
#include <cstdint>

#include "base/result.h"

namespace platform {

// One end of a TCP connection: an IPv4 address in the first 4 bytes (`v6` false) or an IPv6
// address in all 16. An IPv4-mapped IPv6 address (::ffff:a.b.c.d) stands for its IPv4 address.
struct TcpEnd {
  std::array<std::uint8_t, 16> bytes{};
  bool v6 = false;
  std::uint16_t port = 0;
};

// The user id that owns the socket at `peer`, connected to `local` in this process's network
// namespace: the client of a connection accepted on `local`. Fails with not_found when no open
// socket has those ends (the client closed it, or there is no such connection), and with the
// system's text when the socket table cannot be asked. Waits at most about a second.
base::Result<unsigned> tcp_peer_owner(const TcpEnd& local, const TcpEnd& peer);

}  // namespace platform
