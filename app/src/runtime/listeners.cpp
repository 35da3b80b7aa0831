/*
 * Keeps the server sockets in line with what the state asks for: one on loopback at all times, and
 * one for each LAN address while hotspot mode is on. supervise_listeners compares the wanted
 * addresses with the entries in state.listeners, closes what is no longer wanted and binds what is
 * missing; a timer repeats it, so failed binds and changed networks are picked up later.
 * runtime_status reports the same state as JSON. Each group of fields has its own lock.
 */
#include "app/src/runtime/listeners.h"

#include <algorithm>

#include "app/src/common/log.h"
#include "app/src/common/server_options.h"
#include "app/src/runtime/api_request.h"
#include "app/src/runtime/job_queue.h"
#include "app/src/runtime/lan_addresses.h"
#include "base/http/server.h"

namespace app {
namespace {

// This is a minimum, checked on each supervise pass. With a pass every 3 s, a bind that failed at
// 0 s is not due at 3, 6 or 9 s and is tried again at 12 s.
constexpr int kBindRetrySeconds = 10;
constexpr auto kSupervisePeriod = std::chrono::seconds(3);

bool retry_due(const std::optional<base::MonoTime>& last, base::MonoTime now) {
  // No attempt so far means there is nothing to wait for.
  if (!last) return true;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *last).count() >= kBindRetrySeconds;
}

std::string bind_failure_text(std::uint16_t port, const std::string& error) {
  return fmt::format("port {} is in use by another program (another Corvantis Runtime?) \xE2\x80\x94 {}",
                     port, error);
}

}  // namespace

base::Result<std::shared_ptr<base::http::Server>> bind_loopback(RuntimeState& state) {
  return base::http::Server::bind("127.0.0.1", state.port, runtime_server_options(state.env));
}

// Records the outcome of a loopback bind and starts serving if it worked. It takes loopback_lock
// itself, so the caller must not hold it.
void take_loopback_bind(RuntimeState& state, base::Result<std::shared_ptr<base::http::Server>> server) {
  const std::uint16_t port = state.port;
  std::lock_guard<std::mutex> g(state.loopback_lock);
  state.loopback.last_bind_attempt_at = state.clock->now();
  if (!server) {
    const std::string text = bind_failure_text(port, server.error());
    // The same failure is logged once rather than at every retry; a different text is logged
    // again.
    if (!state.loopback.error || *state.loopback.error != text) {
      logf("WARNING: runtime: 127.0.0.1:{} \xE2\x80\x94 {}; retrying every {} s", port, text, kBindRetrySeconds);
    }
    state.loopback.error = text;
    return;
  }
  // Read before the error is cleared, to tell a recovery from a first start in the log.
  const bool had_error = state.loopback.error.has_value();
  state.loopback.listening = true;
  state.loopback.error.reset();
  if (had_error) {
    logf("runtime: 127.0.0.1:{} is free again \xE2\x80\x94 listening", port);
  } else {
    logf("runtime: Runtime API listening on 127.0.0.1:{}", port);
  }
  // The stop flag is not stored in the state, unlike that of a hotspot entry, so switching hotspot
  // mode off leaves loopback running. shared_from_this requires the state to be owned by a
  // shared_ptr.
  spawn_accept_loop(state.shared_from_this(), *server, std::make_shared<std::atomic<bool>>(false));
}

void supervise_listeners(RuntimeState& state) {
  const std::uint16_t port = state.port;

  // Loopback phase.
  {
    // Held from the check to the recorded result. Otherwise the timer and a hotspot switch could
    // both try the port, and the second would fail against the first one's socket.
    std::lock_guard<std::mutex> binding(state.loopback_bind_lock);
    bool attempt;
    {
      // Released before take_loopback_bind, which locks it again.
      std::lock_guard<std::mutex> g(state.loopback_lock);
      attempt = !state.loopback.listening && retry_due(state.loopback.last_bind_attempt_at, state.clock->now());
    }
    if (attempt) take_loopback_bind(state, bind_loopback(state));
  }

  // Hotspot phase.
  bool enabled;
  {
    std::lock_guard<std::mutex> g(state.hotspot_lock);
    enabled = state.hotspot.enabled;
  }
  // Stays empty while hotspot mode is off, so the first loop below closes every listener and the
  // second has nothing to do.
  std::vector<LanAddress> wanted;
  if (enabled) wanted = lan_addresses(interface_addresses(state.env));

  // Held through the binds, so two passes cannot open the same address; a status request waits
  // here meanwhile.
  std::lock_guard<std::mutex> g(state.listeners_lock);
  for (auto it = state.listeners.begin(); it != state.listeners.end();) {
    const bool still = std::any_of(wanted.begin(), wanted.end(), [&](const LanAddress& a) { return a.second == it->first; });
    if (still) {
      ++it;
      continue;
    }
    if (it->second.stop) {
      it->second.stop->store(true);
      // The socket closes now, not when the accept loop next looks at its flag: switching
      // hotspot mode back on binds the address at once.
      if (it->second.server) it->second.server->close();
      logf("hotspot: closed {}:{}", it->first, port);
    }
    // Entries whose bind failed have no stop flag or server; they are dropped without a log line.
    it = state.listeners.erase(it);
  }
  for (const auto& [iface, address] : wanted) {
    auto found = state.listeners.find(address);
    if (found != state.listeners.end()) {
      // A set stop flag means the address is already being served.
      if (found->second.stop) continue;
      if (!retry_due(found->second.last_bind_attempt_at, state.clock->now())) continue;
    }
    auto server = base::http::Server::bind(address, port, runtime_server_options(state.env));
    // A failed bind is stored too: its error shows in the status and its attempt time spaces out
    // the retries.
    ListenerEntry entry;
    entry.iface = iface;
    if (!server) {
      logf("hotspot: {}:{} failed \xE2\x80\x94 {}", address, port, server.error());
      entry.error = server.error();
      entry.last_bind_attempt_at = state.clock->now();
    } else {
      // A non-null flag is the mark of a running listener. The retry check above, listener_status
      // and set_hotspot all go by it, so it must stay null when the bind failed.
      entry.stop = std::make_shared<std::atomic<bool>>(false);
      entry.server = *server;
      spawn_accept_loop(state.shared_from_this(), *server, entry.stop);
      logf("hotspot: Runtime API listening on {}:{} ({})", address, port, iface);
      // Its I/O threads hold descriptors of their own: the cap fits what is left.
      if (const auto room = fit_connection_cap(state.env)) say_connection_cap(*room);
    }
    // Replaces the entry of an earlier failed attempt, along with its error.
    state.listeners[address] = std::move(entry);
  }
}

void start_listener_supervisor(RuntimeState& state) {
  // The timers stop before the state goes, so the reference outlives every run.
  state.timers.every(kSupervisePeriod, [&state] {
    supervise_listeners(state);
    return true;
  });
}

nlohmann::json listener_status(const std::string& address, const ListenerEntry& entry, std::uint16_t port) {
  return {{"address", address},
          {"error", entry.error ? nlohmann::json(*entry.error) : nlohmann::json(nullptr)},
          {"iface", entry.iface},
          {"listening", entry.stop != nullptr},
          {"url", fmt::format("http://{}:{}", address, port)}};
}

nlohmann::json runtime_status(RuntimeState& state) {
  HotspotState hotspot;
  {
    std::lock_guard<std::mutex> g(state.hotspot_lock);
    // Copied so that hotspot_lock is not held during the slower steps below.
    hotspot = state.hotspot;
  }
  // Held until the return, because the loopback fields are read in the last expression.
  // listeners_lock and bridge_lock are taken inside it, so code that holds either of those must
  // not ask for loopback_lock, or the two could deadlock.
  std::lock_guard<std::mutex> loopback_guard(state.loopback_lock);
  std::vector<std::pair<std::string, nlohmann::json>> listeners;
  {
    std::lock_guard<std::mutex> g(state.listeners_lock);
    for (const auto& [address, entry] : state.listeners) listeners.emplace_back(address, listener_status(address, entry, state.port));
  }
  std::stable_sort(listeners.begin(), listeners.end(), [](const auto& x, const auto& y) {
    const int rx = address_rank(x.first), ry = address_rank(y.first);
    return rx != ry ? rx < ry : x.first < y.first;
  });
  nlohmann::json addresses = nlohmann::json::array();
  // Listed whether hotspot mode is on or off, unlike the listeners, so the addresses it would
  // serve can be seen beforehand.
  const auto lan = lan_addresses(interface_addresses(state.env));
  for (const auto& [iface, address] : lan) {
    addresses.push_back({{"address", address}, {"iface", iface}, {"url", fmt::format("http://{}:{}", address, state.port)}});
  }
  nlohmann::json listener_array = nlohmann::json::array();
  // Just after a switch-off, entries may remain until the next supervise pass; they are not
  // reported.
  if (hotspot.enabled) {
    for (auto& [address, status] : listeners) listener_array.push_back(std::move(status));
  }
  return {{"addresses", std::move(addresses)},
          {"enabled", hotspot.enabled},
          {"engine_connected", is_engine_connected(state)},
          {"listeners", std::move(listener_array)},
          {"loopback", fmt::format("http://127.0.0.1:{}", state.port)},
          {"loopback_error", state.loopback.error ? nlohmann::json(*state.loopback.error) : nlohmann::json(nullptr)},
          {"loopback_listening", state.loopback.listening},
          {"object", "hotspot"},
          {"port", state.port},
          {"updated_at", hotspot.updated_at ? nlohmann::json(*hotspot.updated_at) : nlohmann::json(nullptr)}};
}

}  // namespace app
