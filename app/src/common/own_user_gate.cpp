#include "app/src/common/own_user_gate.h"

#include "app/src/common/log.h"

namespace app {
namespace {

constexpr auto kTellEvery = std::chrono::minutes(1);

platform::TcpEnd tcp_end(const base::http::PeerAddress& a) {
  return platform::TcpEnd{a.bytes, a.v6, a.port};
}

}  // namespace

OwnUserGate::OwnUserGate(platform::Env& env) : env_(env), own_uid_(env.user_id()) {}

bool OwnUserGate::admit(const base::http::PeerAddress& local, const base::http::PeerAddress& peer) {
  const auto owner = env_.tcp_peer_owner(tcp_end(local), tcp_end(peer));
  if (!owner) {
    tell(std::nullopt, fmt::format("page server: closed a connection from port {} whose owner could not be found ({})",
                                   peer.port, owner.error()));
    return false;
  }
  if (*owner == own_uid_) return true;
  tell(*owner, fmt::format("page server: closed a connection of uid {} (the page serves only uid {})", *owner,
                           own_uid_));
  return false;
}

void OwnUserGate::tell(std::optional<unsigned> key, const std::string& line) {
  const auto now = env_.clock()->now();
  {
    std::lock_guard<std::mutex> g(mu_);
    const auto it = last_told_.find(key);
    if (it != last_told_.end() && now - it->second < kTellEvery) return;
    last_told_[key] = now;
  }
  log_line(line);
}

}  // namespace app
