#include "base/http/send_queue.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace base::http {

std::optional<SendQueue> send_queue(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  // Both counts came with Linux 4.6; an older kernel fills less of the record.
  if (len < offsetof(tcp_info, tcpi_notsent_bytes) + sizeof info.tcpi_notsent_bytes) return std::nullopt;
  return SendQueue{info.tcpi_notsent_bytes, info.tcpi_bytes_acked};
}

void writable_when_sent(int fd, bool on) {
  // 1: writable while fewer than one byte waits; 0: back to the system's setting.
  const int lowat = on ? 1 : 0;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
}

}  // namespace base::http
