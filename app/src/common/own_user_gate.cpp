/*
 * Narrows the inherited gate to one user: the uid that owner finds for the peer's socket must
 * equal the one read from the environment at construction. Both kinds of refusal report through
 * the inherited tell, which limits how often they are logged.
 */
#include "app/src/common/own_user_gate.h"

#include <fmt/format.h>

namespace app {

OwnUserGate::OwnUserGate(platform::Env& env) : PeerUserGate(env), own_uid_(env.user_id()) {}

bool OwnUserGate::admit(const base::http::PeerAddress& local, const base::http::PeerAddress& peer) {
  const auto found = owner(local, peer);
  if (!found) {
    // No uid is known here, so all failed lookups share the empty key and with it one log
    // allowance.
    tell(std::nullopt, fmt::format("page server: closed a connection from port {} whose owner could not be found ({})",
                                   peer.port, found.error()));
    return false;
  }
  if (*found == own_uid_) return true;
  tell(*found, fmt::format("page server: closed a connection of uid {} (the page serves only uid {})", *found,
                           own_uid_));
  return false;
}

}  // namespace app
