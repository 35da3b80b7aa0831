#pragma once
// The Runtime API key, the listeners (127.0.0.1 always, LAN addresses in hotspot mode) and the
// hotspot switch, with their state files `runtime-token` and `hotspot.json`.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "app/src/runtime/runtime_state.h"

namespace app {

// Fills from getrandom(2); false when the source fails.
bool system_random(std::uint8_t* out, std::size_t n);

// 48 lower-case hex digits from 24 random bytes; nothing when the random source fails.
std::optional<std::string> mint_api_key(const RandomSource& random);
// Start-up: the stored key when it looks like one (32+ ASCII letters and digits), else a new
// one, saved when possible. A failing random source ends the process ("runtime: system RNG
// unavailable").
std::string load_api_key(const std::optional<std::filesystem::path>& state_dir, const RandomSource& random);
// A new key, saved before it replaces the old one. Error: "the new key could not be saved: {}",
// or "runtime: system RNG unavailable" when the random source fails.
base::Result<std::string> rotate_api_key(RuntimeState& state);

// The current UTC time as 2026-03-09T07:05:00Z (a clock before 1970 counts as 1970).
std::string utc_timestamp(base::WallTime now);
std::string utc_timestamp();

HotspotState read_hotspot_state(const std::optional<std::filesystem::path>& state_dir);
// Saves, switches, (re)binds and returns the status. Error: "hotspot state could not be saved: {}".
base::Result<nlohmann::json> set_hotspot(RuntimeState& state, bool enabled);

// Binds what should be bound and closes what should not; see the header comment.
void supervise_listeners(RuntimeState& state);
// Forever: every 3 s of `state.clock`, supervise_listeners.
void listener_supervisor_loop(std::shared_ptr<RuntimeState> state);

// The machine's up, non-loopback IPv4 interfaces in the system's order.
std::vector<LanAddress> interface_addresses();
// The addresses hotspot mode serves: link-local, loopback and virtual interfaces left out,
// duplicates dropped, ordered by address_rank (stable).
std::vector<LanAddress> lan_addresses(const std::vector<LanAddress>& all);
int address_rank(std::string_view address);

nlohmann::json runtime_status(RuntimeState& state);
nlohmann::json listener_status(const std::string& address, const ListenerEntry& entry, std::uint16_t port);

}  // namespace app
