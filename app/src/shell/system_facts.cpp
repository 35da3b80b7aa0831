/*
 * Collects the machine's facts from sysctl values, the web engine's version and the test
 * overrides, and renders them as JSON. Unreadable values fall back to "unknown", an empty string
 * or 0 instead of failing the start. Memory size and engine version are settled first from an
 * accepted override or the real source, and the derived memory figure follows the chosen one.
 * Memory pressure is separate: it is read anew at each call and shares nothing with the facts.
 */
#include "app/src/shell/system_facts.h"

#include <cstring>

#include "app/src/shell/webkit_floor.h"
#include "base/text/strings.h"
#include "base/text/utf8.h"
#include "platform/shell/web_engine.h"

namespace app {
namespace {
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
}  // namespace

std::string chip_family(std::string_view chip) {
  const std::string upper = base::ascii_upper(chip);
  const std::size_t at = upper.find("APPLE M");
  if (at == std::string::npos) return "unknown";
  // Skips the 7 characters of "APPLE M". "Apple M3 Pro" then reads the digit 3 and gives "m3";
  // "Apple M12" reads 12 and gives "m5+".
  std::size_t i = at + 7;
  std::uint64_t n = 0;
  std::size_t digits = 0;
  for (; i < upper.size() && upper[i] >= '0' && upper[i] <= '9'; ++i, ++digits) {
    n = n * 10 + static_cast<std::uint64_t>(upper[i] - '0');
    // Checked after each digit, so n is at most UINT32_MAX before the next multiplication and
    // cannot overflow 64 bits. Such an oversized number counts as "unknown", not as "m5+".
    if (n > UINT32_MAX) return "unknown";
  }
  if (digits == 0) return "unknown";
  if (n >= 5) return "m5+";
  return "m" + std::to_string(n);
}

// Adding half a GiB before the division rounds to nearest: 1.5 GiB is 1610612736 bytes, plus
// 536870912 makes 2147483648, which gives 2.
std::uint64_t mem_gb_of(std::uint64_t mem_bytes) {
  // In 128 bits: a size near the top of the range must not wrap to 0 GB.
  return static_cast<std::uint64_t>((static_cast<unsigned __int128>(mem_bytes) + kGiB / 2) / kGiB);
}

std::optional<std::uint64_t> simulated_mem_bytes(const std::optional<std::string>& value) {
  if (!value || !base::is_valid_utf8(*value)) return std::nullopt;
  auto gb = base::parse_u64_decimal(*value);
  // The upper bound keeps the product at 2^40 bytes or less, far from overflow. A rejected value
  // counts as no override, so the real size is used.
  if (!gb || *gb < 1 || *gb > 1024) return std::nullopt;
  return *gb * kGiB;
}

std::optional<std::string> simulated_webkit(const std::optional<std::string>& value) {
  // The branch is only a test here; the whole text is returned as the version.
  if (!value || !base::is_valid_utf8(*value) || !webkit_branch(*value)) return std::nullopt;
  return value;
}

SystemFacts read_system_facts(platform::SysctlSource& src, const FactsOverrides& overrides,
                              const std::string& engine_version) {
  SystemFacts f;
  f.chip = platform::sysctl_string(src, "machdep.cpu.brand_string").value_or("unknown");
  if (auto simulated = simulated_mem_bytes(overrides.simulate_mem_gb)) {
    f.mem_bytes = *simulated;
  } else {
    f.mem_bytes = platform::sysctl_u64(src, "hw.memsize").value_or(0);
  }
  f.chip_family = chip_family(f.chip);
  f.model = platform::sysctl_string(src, "hw.model").value_or("");
  f.macos = platform::sysctl_string(src, "kern.osproductversion").value_or("");
  f.perf_cores = platform::sysctl_u64(src, "hw.perflevel0.physicalcpu").value_or(0);
  f.eff_cores = platform::sysctl_u64(src, "hw.perflevel1.physicalcpu").value_or(0);
  f.arch = "aarch64";
  // Computed from the size chosen above, so a simulated size shows in both memory fields.
  f.mem_gb = mem_gb_of(f.mem_bytes);
  if (auto simulated = simulated_webkit(overrides.simulate_webkit)) {
    f.webkit = *simulated;
  } else {
    // The engine's text has not been checked as UTF-8, unlike an accepted override, so bad bytes
    // are replaced here.
    f.webkit = base::utf8_lossy(engine_version);
  }
  return f;
}

FactsOverrides facts_overrides_from_env(platform::Env& env) {
  return {env.env_var("QB_MAC_SIMULATE_MEM_GB"), env.env_var("QB_MAC_SIMULATE_WEBKIT")};
}

SystemFacts read_system_facts(platform::Env& env) {
  const FactsOverrides overrides = facts_overrides_from_env(env);
  // The engine is asked only when no simulated version replaces it.
  const std::string engine = simulated_webkit(overrides.simulate_webkit) ? "" : platform::shell::web_engine_version();
  return read_system_facts(env.sysctl(), overrides, engine);
}

namespace {

// The members once, in field order; an ordered object keeps that order, a plain one sorts it.
template <class Json>
Json facts_value(const SystemFacts& f) {
  return Json{{"chip", f.chip},         {"chip_family", f.chip_family}, {"model", f.model},
              {"mem_bytes", f.mem_bytes}, {"mem_gb", f.mem_gb},           {"macos", f.macos},
              {"perf_cores", f.perf_cores}, {"eff_cores", f.eff_cores},   {"arch", f.arch},
              {"webkit", f.webkit}};
}

}  // namespace

std::string system_facts_json(const SystemFacts& f) {
  // An indent of -1 gives output on one line. The sysctl strings are not checked for UTF-8, and
  // the library's default strict handler would throw on a bad byte; this one substitutes it.
  return facts_value<nlohmann::ordered_json>(f).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::json serialize_system_facts(const SystemFacts& f) { return facts_value<nlohmann::json>(f); }

MemoryPressure memory_pressure(platform::SysctlSource& src) {
  MemoryPressure m;
  const auto level = platform::sysctl_u64(src, "kern.memorystatus_vm_pressure_level");
  // An empty reading equals neither 2 nor 4, so a failed read reports "normal", as does any other
  // level.
  m.pressure = level == 2u ? "warn" : level == 4u ? "critical" : "normal";
  // The used amount is the third 64-bit field of the macOS swap record, at bytes 16 to 23, hence
  // the minimum of 24. A shorter answer leaves the value unset, and memcpy avoids relying on the
  // buffer's alignment.
  if (auto swap = platform::sysctl_bytes(src, "vm.swapusage"); swap && swap->size() >= 24) {
    std::uint64_t used;
    std::memcpy(&used, swap->data() + 16, 8);
    m.swap_used_bytes = used;
  }
  m.free_pct = platform::sysctl_u64(src, "kern.memorystatus_level");
  return m;
}


nlohmann::json serialize_memory_pressure(const MemoryPressure& m) {
  nlohmann::json j = nlohmann::json::object();
  j["pressure"] = m.pressure;
  // A missing reading becomes null, so the page can tell it from a real 0.
  j["free_pct"] = m.free_pct ? nlohmann::json(*m.free_pct) : nlohmann::json(nullptr);
  j["swap_used_bytes"] = m.swap_used_bytes ? nlohmann::json(*m.swap_used_bytes) : nlohmann::json(nullptr);
  return j;
}

}  // namespace app
