#pragma once
// The page server's door: every local user can reach a loopback port, but the page, its token and
// through it the Runtime API key and the key store belong to the user the app runs as. A
// connection is served only when the system says the socket at its other end is that user's; one
// of another user, or one whose owner cannot be found, is closed before a byte of it is read, with
// a log line (at most one a minute for each user, and one for failed lookups). Asked on the
// server's accepting thread; thread-safe.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/http/server.h"
#include "platform/env/env.h"

namespace app {

class OwnUserGate final : public base::http::ConnectionGate {
 public:
  // `env` outlives the gate; the user is env's, read once here.
  explicit OwnUserGate(platform::Env& env);
  bool admit(const base::http::PeerAddress& local, const base::http::PeerAddress& peer) override;

 private:
  // Logs `line` unless a line under `key` went out less than a minute ago.
  void tell(std::optional<unsigned> key, const std::string& line);

  platform::Env& env_;
  const unsigned own_uid_;
  std::mutex mu_;
  std::map<std::optional<unsigned>, base::MonoTime> last_told_;  // by the peer's uid; none: lookups
};

}  // namespace app
