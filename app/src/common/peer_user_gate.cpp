/*
 * Admits every connection and finds the uid behind its far end through the environment's TCP
 * lookup. A failed lookup becomes an empty answer plus a log line. Derived gates reuse owner and
 * tell, so the times of past lines, guarded by one mutex, limit their logging too.
 */
#include "app/src/common/peer_user_gate.h"

#include "app/src/common/log.h"

namespace app {
namespace {

constexpr auto kTellEvery = std::chrono::minutes(1);

platform::TcpEnd tcp_end(const base::http::PeerAddress& a) { return platform::TcpEnd{a.bytes, a.v6, a.port}; }

}  // namespace

PeerUserGate::PeerUserGate(platform::Env& env) : env_(env) {}

bool PeerUserGate::admit(const base::http::PeerAddress&, const base::http::PeerAddress&) { return true; }

std::optional<unsigned> PeerUserGate::peer_user(const base::http::PeerAddress& local,
                                                const base::http::PeerAddress& peer) {
  const auto found = owner(local, peer);
  if (found) return *found;
  tell(std::nullopt, fmt::format("runtime: the owner of a connection from port {} could not be found ({}); it counts "
                                 "as its address at the connection cap",
                                 peer.port, found.error()));
  return std::nullopt;
}

base::Result<unsigned> PeerUserGate::owner(const base::http::PeerAddress& local, const base::http::PeerAddress& peer) {
  return env_.tcp_peer_owner(tcp_end(local), tcp_end(peer));
}

// A dropped line leaves the stored time alone, so a steady flood still logs once a minute: after a
// line at 0 s, one at 59 s is dropped and one at 60 s goes out.
void PeerUserGate::tell(std::optional<unsigned> key, const std::string& line) {
  const auto now = env_.clock()->now();
  {
    std::lock_guard<std::mutex> g(mu_);
    const auto it = last_told_.find(key);
    if (it != last_told_.end() && now - it->second < kTellEvery) return;
    // Stored under the same lock as the check, so two threads with the same key cannot both pass
    // it.
    last_told_[key] = now;
  }
  log_line(line);
}

}  // namespace app
