#pragma once
// What the system holds of the answers written to a connection (base/http only).
#include <cstdint>
#include <optional>

namespace base::http {

struct SendQueue {
  std::uint64_t unsent = 0;  // written to the socket and not yet sent to the client
  std::uint64_t acked = 0;   // taken by the client (acknowledged) since the connection began
};

// The send queue of the TCP socket `fd`; nothing for another kind of socket, whose answers count
// as gone once written.
std::optional<SendQueue> send_queue(int fd);

// While `on`, the TCP socket `fd` counts as writable only once nothing written to it waits to be
// sent, so a wait for room is a wait for the answer to have left. Off: the system's default.
void writable_when_sent(int fd, bool on);

}  // namespace base::http
