#pragma once
// What the app tells its page about the machine: read once at start-up, then fixed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/env/env.h"
#include "platform/system/sysctl.h"

namespace app {

struct SystemFacts {
  std::string chip;         // processor brand, "unknown" when unreadable
  std::string chip_family;  // "m1".."m4", "m5+" or "unknown"
  std::string model;        // machine model, empty when unreadable
  std::uint64_t mem_bytes = 0;
  std::uint64_t mem_gb = 0;  // mem_bytes rounded to whole GiB
  std::string macos;         // OS product version, empty when unreadable
  std::uint64_t perf_cores = 0;
  std::uint64_t eff_cores = 0;
  std::string arch = "aarch64";
  std::string webkit;  // web engine version, empty when unreadable
};

struct MemoryPressure {
  std::optional<std::uint64_t> free_pct;
  std::optional<std::uint64_t> swap_used_bytes;
  std::string pressure = "normal";  // "normal", "warn" or "critical"
};

// The test switches that change the facts, as found in the environment (raw bytes).
struct FactsOverrides {
  std::optional<std::string> simulate_mem_gb;  // QB_MAC_SIMULATE_MEM_GB
  std::optional<std::string> simulate_webkit;  // QB_MAC_SIMULATE_WEBKIT
};

// The facts from `src`, the overrides and the engine's own version text.
SystemFacts read_system_facts(platform::SysctlSource& src, const FactsOverrides& overrides,
                              const std::string& engine_version);
// The facts of `env`'s machine and process environment. Main thread, once at start-up.
SystemFacts read_system_facts(platform::Env& env);
FactsOverrides facts_overrides_from_env(platform::Env& env);

// "m1".."m4" from the first "APPLE M<digits>" (any case), "m5+" from 5 up, else "unknown".
std::string chip_family(std::string_view chip);
// Bytes rounded to the nearest whole GiB (halves up).
std::uint64_t mem_gb_of(std::uint64_t mem_bytes);
// The simulated memory size in bytes: a decimal 1..1024 (GiB) in valid UTF-8; else nothing.
std::optional<std::uint64_t> simulated_mem_bytes(const std::optional<std::string>& value);
// The simulated engine version when it is valid UTF-8 with a branch; else nothing.
std::optional<std::string> simulated_webkit(const std::optional<std::string>& value);

// Compact JSON in field order (chip first, webkit last), for the page's meta tag.
std::string system_facts_json(const SystemFacts& facts);
// The same members as a JSON value (keys sorted on output).
nlohmann::json serialize_system_facts(const SystemFacts& facts);

// Read afresh for every call; keeps no state. Any thread.
MemoryPressure memory_pressure(platform::SysctlSource& src);
nlohmann::json serialize_memory_pressure(const MemoryPressure& m);

}  // namespace app
