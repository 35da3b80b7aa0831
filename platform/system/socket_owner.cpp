#include "platform/system/socket_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fs/file_ops.h"
#include "base/fs/unique_fd.h"

namespace platform {
namespace {

bool v4_mapped(const TcpEnd& e) {
  for (int i = 0; i < 10; ++i) {
    if (e.bytes[i] != 0) return false;
  }
  return e.bytes[10] == 0xFF && e.bytes[11] == 0xFF;
}

bool v4_form(const TcpEnd& e) { return !e.v6 || v4_mapped(e); }

// The end's address as the request carries it: 4 bytes for an IPv4 lookup, else 16.
void put_address(const TcpEnd& e, bool v4, __be32 out[4]) {
  if (v4) {
    std::memcpy(out, e.bytes.data() + (e.v6 ? 12 : 0), 4);
  } else {
    std::memcpy(out, e.bytes.data(), 16);
  }
}

// Whether an address the kernel reports is the one asked for: an IPv6 socket connected over IPv4
// reports its addresses in IPv4-mapped form.
bool same_address(const __be32 reported[4], std::uint8_t family, const __be32 wanted[4], bool v4) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(reported);
  if (v4) {
    if (family == AF_INET) return std::memcmp(reported, wanted, 4) == 0;
    static const std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(b, prefix, 12) == 0 && std::memcmp(b + 12, wanted, 4) == 0;
  }
  return family == AF_INET6 && std::memcmp(reported, wanted, 16) == 0;
}

}  // namespace

base::Result<unsigned> tcp_peer_owner(const TcpEnd& local, const TcpEnd& peer) {
  const bool v4 = v4_form(local) && v4_form(peer);
  if (!v4 && (!local.v6 || !peer.v6)) return base::err(base::ErrCode::invalid, "socket table: mixed address families");

  base::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return base::errno_err(errno, "socket table: socket");
  // The kernel answers while it takes the request; the bound only guards against the unexpected.
  const timeval bound{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);

  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } msg{};
  msg.head.nlmsg_len = sizeof msg;
  msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.head.nlmsg_flags = NLM_F_REQUEST;  // one socket, looked up by its ends: no table walk
  msg.head.nlmsg_seq = 1;
  msg.req.sdiag_family = v4 ? AF_INET : AF_INET6;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  // The peer's socket: its own address is the source, ours the destination.
  msg.req.id.idiag_sport = htons(peer.port);
  msg.req.id.idiag_dport = htons(local.port);
  put_address(peer, v4, msg.req.id.idiag_src);
  put_address(local, v4, msg.req.id.idiag_dst);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return base::errno_err(errno, "socket table: send");

  alignas(nlmsghdr) char buf[8192];
  ssize_t got;
  do {
    got = ::recv(fd.get(), buf, sizeof buf, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return base::errno_err(errno, "socket table: receive");

  auto* h = reinterpret_cast<nlmsghdr*>(buf);
  int left = static_cast<int>(got);
  for (; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_seq != msg.head.nlmsg_seq) continue;
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) break;
      const int e = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
      if (e == ENOENT) return base::err(base::ErrCode::not_found, "socket table: no such connection");
      return base::errno_err(e, "socket table: lookup");
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // Only the peer's own open socket counts. A listener (found when no connection matches), or
    // a socket its process has closed (time-wait, or an orphan: no inode, and a time-wait entry
    // reports uid 0) says nothing about who is at the other end.
    const bool same_ends = d->id.idiag_sport == msg.req.id.idiag_sport &&
                           d->id.idiag_dport == msg.req.id.idiag_dport &&
                           same_address(d->id.idiag_src, d->idiag_family, msg.req.id.idiag_src, v4) &&
                           same_address(d->id.idiag_dst, d->idiag_family, msg.req.id.idiag_dst, v4);
    if (!same_ends || d->idiag_state == TCP_LISTEN) {
      return base::err(base::ErrCode::not_found, "socket table: no such connection");
    }
    if (d->idiag_inode == 0) return base::err(base::ErrCode::not_found, "socket table: the peer's socket is closed");
    return static_cast<unsigned>(d->idiag_uid);
  }
  return base::err(base::ErrCode::io, "socket table: no answer");
}

}  // namespace platform
