#pragma once
// The page server's door: every local user can reach a loopback port, but the page, its token and
// through it the Runtime API key and the key store belong to the user the app runs as. A
// connection is served only when the system says the socket at its other end is that user's; one
// of another user, or one whose owner cannot be found, is closed before a byte of it is read, with
// a log line (at most one a minute for each user, and one for failed lookups). Asked on the
// server's accepting thread; thread-safe.
#include "app/src/common/peer_user_gate.h"

namespace app {

class OwnUserGate final : public PeerUserGate {
 public:
  // `env` outlives the gate; the user is env's, read once here.
  explicit OwnUserGate(platform::Env& env);
  bool admit(const base::http::PeerAddress& local, const base::http::PeerAddress& peer) override;
  // Every connection it admits is the app's user's.
  std::optional<unsigned> peer_user(const base::http::PeerAddress&, const base::http::PeerAddress&) override {
    return own_uid_;
  }

 private:
  const unsigned own_uid_;
};

}  // namespace app
