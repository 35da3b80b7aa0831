#pragma once
// The Runtime API's door on loopback: every connection is served (the key decides what it may
// do), and the user at the other end, from the system's socket table, is whom the connection cap
// shares out among (base/http/admission.h), so that one local user's flood crowds out only
// itself. Looked up only once the cap is near. A lookup that fails leaves the connection counted
// by its address, with a log line at most once a minute. Thread-safe.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/http/server.h"
#include "platform/env/env.h"

namespace app {

class PeerUserGate : public base::http::ConnectionGate {
 public:
  // `env` outlives the gate.
  explicit PeerUserGate(platform::Env& env);
  bool admit(const base::http::PeerAddress& local, const base::http::PeerAddress& peer) override;
  std::optional<unsigned> peer_user(const base::http::PeerAddress& local, const base::http::PeerAddress& peer) override;

 protected:
  // Who owns the socket at `peer`, the client of a connection accepted on `local`.
  base::Result<unsigned> owner(const base::http::PeerAddress& local, const base::http::PeerAddress& peer);
  // Logs `line` unless a line under `key` went out less than a minute ago.
  void tell(std::optional<unsigned> key, const std::string& line);

  platform::Env& env_;

 private:
  std::mutex mu_;
  std::map<std::optional<unsigned>, base::MonoTime> last_told_;  // by the peer's uid; none: lookups
};

}  // namespace app
