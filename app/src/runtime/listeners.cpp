#include "app/src/runtime/listeners.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "app/src/common/log.h"
#include "app/src/common/paths.h"
#include "app/src/common/server_options.h"
#include "app/src/runtime/api_request.h"
#include "base/fs/atomic_file.h"
#include "base/http/server.h"
#include "base/text/strings.h"
#include "base/text/utf8.h"

namespace app {
namespace {

constexpr int kBindRetrySeconds = 10;
constexpr const char* kRngUnavailable = "runtime: system RNG unavailable";

bool retry_due(const std::optional<base::MonoTime>& last, base::MonoTime now) {
  if (!last) return true;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *last).count() >= kBindRetrySeconds;
}

std::string bind_failure_text(std::uint16_t port, const std::string& error) {
  return fmt::format("port {} is in use by another program (another Corvantis Runtime?) \xE2\x80\x94 {}",
                     port, error);
}

std::optional<std::filesystem::path> token_path(const RuntimeState& state) {
  if (!state.state_dir) return std::nullopt;
  return *state.state_dir / "runtime-token";
}

std::string hotspot_json_text(bool enabled, const std::string& updated_at) {
  nlohmann::json j = {{"enabled", enabled}, {"object", "hotspot"}, {"updated_at", updated_at}};
  return j.dump(2) + "\n";
}

}  // namespace

bool system_random(std::uint8_t* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::getrandom(out + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

std::optional<std::string> mint_api_key(const RandomSource& random) {
  std::uint8_t bytes[24];
  const bool ok = random ? random(bytes, sizeof bytes) : system_random(bytes, sizeof bytes);
  if (!ok) return std::nullopt;
  return base::hex_lower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::string load_api_key(const std::optional<std::filesystem::path>& state_dir, const RandomSource& random) {
  if (state_dir) {
    ensure_state_dir(*state_dir);
    if (auto text = base::read_file(*state_dir / "runtime-token"); text.ok() && base::is_valid_utf8(*text)) {
      const std::string_view key = base::trim_unicode(*text);
      const bool plain = key.size() >= 32 && std::all_of(key.begin(), key.end(), [](char c) {
                           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
                         });
      if (plain) return std::string(key);
    }
  }
  auto key = mint_api_key(random);
  if (!key) {
    log_line(kRngUnavailable);
    std::exit(1);
  }
  bool saved = false;
  if (state_dir) {
    const auto path = *state_dir / "runtime-token";
    if (auto replaced = base::write_file_atomic(path, *key)) {
      saved = true;
      log_unsynced_folder(path, *replaced);
    }
  }
  if (saved) {
    log_line("runtime: new API key minted");
  } else {
    log_line("WARNING: runtime: API key could not be saved \xE2\x80\x94 it changes at every launch");
  }
  return *key;
}

base::Result<std::string> rotate_api_key(RuntimeState& state) {
  std::lock_guard<std::mutex> switching(state.switch_lock);
  auto key = mint_api_key(state.random);
  if (!key) return base::err(kRngUnavailable);
  if (auto path = token_path(state)) {
    ensure_state_dir(*state.state_dir);
    auto saved = base::write_file_atomic(*path, *key);
    if (!saved) return base::err("the new key could not be saved: " + saved.error());
    log_unsynced_folder(*path, *saved);
  }
  {
    std::lock_guard<std::mutex> g(state.api_key_lock);
    state.api_key = *key;
  }
  log_line("runtime: API key rotated");
  return *key;
}

std::string utc_timestamp(base::WallTime now) {
  const std::uint64_t secs = base::unix_seconds(now);
  // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
  const std::int64_t days = static_cast<std::int64_t>(secs / 86400);
  const std::uint64_t rem = secs % 86400;
  std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, m, d, rem / 3600, (rem % 3600) / 60, rem % 60);
}

std::string utc_timestamp() { return utc_timestamp(std::chrono::system_clock::now()); }

HotspotState read_hotspot_state(const std::optional<std::filesystem::path>& state_dir) {
  HotspotState out;
  if (!state_dir) return out;
  auto text = base::read_file(*state_dir / "hotspot.json");
  if (!text) return out;
  const auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return out;
  if (auto it = j.find("enabled"); it != j.end() && it->is_boolean() && it->get<bool>()) out.enabled = true;
  if (auto it = j.find("updated_at"); it != j.end() && it->is_string()) out.updated_at = it->get<std::string>();
  return out;
}

base::Result<nlohmann::json> set_hotspot(RuntimeState& state, bool enabled) {
  {
    std::lock_guard<std::mutex> switching(state.switch_lock);
    const std::string now = utc_timestamp(state.clock->wall());
    if (state.state_dir) {
      ensure_state_dir(*state.state_dir);
      const auto path = *state.state_dir / "hotspot.json";
      auto saved = base::write_file_atomic(path, hotspot_json_text(enabled, now));
      if (!saved) return base::err("hotspot state could not be saved: " + saved.error());
      log_unsynced_folder(path, *saved);
    }
    {
      std::lock_guard<std::mutex> g(state.hotspot_lock);
      state.hotspot.enabled = enabled;
      state.hotspot.updated_at = now;
    }
    if (enabled) {
      // Addresses whose bind failed are tried again at once.
      std::lock_guard<std::mutex> g(state.listeners_lock);
      for (auto it = state.listeners.begin(); it != state.listeners.end();) {
        it = it->second.stop ? std::next(it) : state.listeners.erase(it);
      }
    }
    logf("hotspot: switched {}", enabled ? "on" : "off");
  }
  supervise_listeners(state);
  return runtime_status(state);
}

void supervise_listeners(RuntimeState& state) {
  auto shared = state.shared_from_this();
  const std::uint16_t port = state.port;

  // Loopback phase.
  {
    std::lock_guard<std::mutex> binding(state.loopback_bind_lock);
    bool attempt;
    {
      std::lock_guard<std::mutex> g(state.loopback_lock);
      attempt = !state.loopback.listening && retry_due(state.loopback.last_bind_attempt_at, state.clock->now());
    }
    if (attempt) {
      auto server = base::http::Server::bind("127.0.0.1", port, app_server_options());
      std::lock_guard<std::mutex> g(state.loopback_lock);
      state.loopback.last_bind_attempt_at = state.clock->now();
      if (!server) {
        const std::string text = bind_failure_text(port, server.error());
        if (!state.loopback.error || *state.loopback.error != text) {
          logf("WARNING: runtime: 127.0.0.1:{} \xE2\x80\x94 {}; retrying every {} s", port, text, kBindRetrySeconds);
        }
        state.loopback.error = text;
      } else {
        const bool had_error = state.loopback.error.has_value();
        state.loopback.listening = true;
        state.loopback.error.reset();
        if (had_error) {
          logf("runtime: 127.0.0.1:{} is free again \xE2\x80\x94 listening", port);
        } else {
          logf("runtime: Runtime API listening on 127.0.0.1:{}", port);
        }
        spawn_accept_loop(shared, *server, std::make_shared<std::atomic<bool>>(false));
      }
    }
  }

  // Hotspot phase.
  bool enabled;
  {
    std::lock_guard<std::mutex> g(state.hotspot_lock);
    enabled = state.hotspot.enabled;
  }
  std::vector<LanAddress> wanted;
  if (enabled && state.list_interfaces) wanted = lan_addresses(state.list_interfaces());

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
    it = state.listeners.erase(it);
  }
  for (const auto& [iface, address] : wanted) {
    auto found = state.listeners.find(address);
    if (found != state.listeners.end()) {
      if (found->second.stop) continue;
      if (!retry_due(found->second.last_bind_attempt_at, state.clock->now())) continue;
    }
    auto server = base::http::Server::bind(address, port, app_server_options());
    ListenerEntry entry;
    entry.iface = iface;
    if (!server) {
      logf("hotspot: {}:{} failed \xE2\x80\x94 {}", address, port, server.error());
      entry.error = server.error();
      entry.last_bind_attempt_at = state.clock->now();
    } else {
      entry.stop = std::make_shared<std::atomic<bool>>(false);
      entry.server = *server;
      spawn_accept_loop(shared, *server, entry.stop);
      logf("hotspot: Runtime API listening on {}:{} ({})", address, port, iface);
    }
    state.listeners[address] = std::move(entry);
  }
}

void listener_supervisor_loop(std::shared_ptr<RuntimeState> state) {
  for (;;) {
    state->clock->sleep_for(std::chrono::seconds(3));
    supervise_listeners(*state);
  }
}

std::vector<LanAddress> interface_addresses() {
  std::vector<LanAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || !it->ifa_name || it->ifa_addr->sa_family != AF_INET) continue;
    if (!(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN];
    const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    if (!::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) continue;
    out.emplace_back(base::utf8_lossy(it->ifa_name), text);
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<LanAddress> lan_addresses(const std::vector<LanAddress>& all) {
  static constexpr std::string_view kVirtualPrefixes[] = {"utun", "ipsec", "ppp",   "gif",     "stf",
                                                          "awdl", "llw",   "anpi",  "vmnet",   "vboxnet",
                                                          "docker", "br-", "veth",  "virbr"};
  std::vector<LanAddress> out;
  for (const auto& pair : all) {
    const auto& [iface, address] = pair;
    in_addr a{};
    if (::inet_pton(AF_INET, address.c_str(), &a) != 1) continue;
    const std::uint32_t ip = ntohl(a.s_addr);
    if ((ip >> 24) == 127 || (ip >> 16) == ((169u << 8) | 254u) || ip == 0) continue;
    bool virtual_iface = false;
    for (auto prefix : kVirtualPrefixes) virtual_iface = virtual_iface || iface.rfind(prefix, 0) == 0;
    if (iface.size() > 2 && iface.compare(0, 2, "ap") == 0 &&
        std::all_of(iface.begin() + 2, iface.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      virtual_iface = true;
    }
    if (virtual_iface) continue;
    if (std::any_of(out.begin(), out.end(), [&](const LanAddress& o) { return o.second == address; })) continue;
    out.push_back(pair);
  }
  std::stable_sort(out.begin(), out.end(), [](const LanAddress& x, const LanAddress& y) {
    return address_rank(x.second) < address_rank(y.second);
  });
  return out;
}

int address_rank(std::string_view address) {
  std::vector<std::uint64_t> nums;
  std::size_t start = 0;
  for (;;) {
    const auto dot = address.find('.', start);
    const auto piece = address.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (auto n = base::parse_u64_decimal(piece); n && *n <= 255) nums.push_back(*n);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (nums.size() >= 2 && nums[0] == 192 && nums[1] == 168) return 0;
  if (nums.size() >= 2 && nums[0] == 172 && nums[1] >= 16 && nums[1] <= 31) return 1;
  if (!nums.empty() && nums[0] == 10) return 2;
  return 3;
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
    hotspot = state.hotspot;
  }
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
  const auto lan = lan_addresses(state.list_interfaces ? state.list_interfaces() : std::vector<LanAddress>{});
  for (const auto& [iface, address] : lan) {
    addresses.push_back({{"address", address}, {"iface", iface}, {"url", fmt::format("http://{}:{}", address, state.port)}});
  }
  nlohmann::json listener_array = nlohmann::json::array();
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
