/*
 * Gathers what the installer reports about the machine in two stages. One job on the blocking pool
 * reads the system facts into a fresh profile; a second stage then adds chip and graphics details,
 * from sysctl's brand text on macOS and from the graphics probe and the DGX release file
 * elsewhere. The order matters, because the graphics entry of an Apple chip copies the memory size
 * read in the first stage.
 */
#include "installer/src/probe/system_probe.h"

#include <charconv>
#include <cmath>

#include "base/text/strings.h"
#include "installer/src/paths/edition.h"
#include "installer/src/probe/disk_space.h"
#include "installer/src/probe/run_with_timeout.h"

namespace installer {
namespace {

using namespace std::chrono_literals;

struct ReleaseName {
  std::string_view prefix;
  std::string_view name;
};
// Tested in this order: a version is named by the first prefix it starts with, so the two-digit
// minors come before the one-digit ones.
constexpr ReleaseName kReleaseNames[] = {
    {"10.16", "Big Sur"},     {"11.0", "Big Sur"},     {"11.1", "Big Sur"},    {"11.2", "Big Sur"},
    {"14.0", "Sonoma"},       {"10.10", "Yosemite"},   {"10.11", "El Capitan"}, {"10.12", "Sierra"},
    {"10.13", "High Sierra"}, {"10.14", "Mojave"},     {"10.15", "Catalina"},  {"10.0", "Cheetah"},
    {"10.1", "Puma"},         {"10.2", "Jaguar"},      {"10.3", "Panther"},    {"10.4", "Tiger"},
    {"10.5", "Leopard"},      {"10.6", "Snow Leopard"}, {"10.7", "Lion"},       {"10.8", "Mountain Lion"},
    {"10.9", "Mavericks"},
};

// Scales by ten, rounds and scales back: 15.96 becomes 159.6, then 160, then 16.0.
double one_decimal(double v) { return std::round(v * 10.0) / 10.0; }

}  // namespace

// "10.15.7" passes over "10.10" to "10.14" and stops at "10.15", Catalina; the later "10.1" would
// have matched it too. A version that no prefix fits, such as "12.6", keeps an empty name.
std::string long_os_version(const std::optional<std::string>& product_version) {
  const std::string version = product_version.value_or("");
  std::string_view name;
  if (product_version) {
    for (const auto& r : kReleaseNames) {
      if (version.starts_with(r.prefix)) {
        name = r.name;
        break;
      }
    }
  }
  return "MacOS " + version + " " + std::string(name);
}

std::optional<std::uint32_t> apple_generation(std::string_view brand) {
  const auto at = brand.find(" M");
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = brand.substr(at + 2);
  std::size_t n = 0;
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
  // "Xeon MP" gets this far with "P" as the rest and no digit, so it has no generation.
  if (n == 0) return std::nullopt;
  std::uint32_t gen = 0;
  // Digits beyond 32 bits, such as 4294967296, make from_chars report an error instead of a
  // wrapped number.
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + n, gen);
  if (ec != std::errc() || end != rest.data() + n) return std::nullopt;
  return gen;
}

// Call it once ram_gb is filled in: the graphics entry copies that value. The list of graphics
// processors is replaced, not extended.
void apply_apple_brand(Profile& profile, const std::string& brand) {
  profile.apple_gen = apple_generation(brand);
  profile.apple_chip = brand;
  profile.cpu = brand;
  profile.gpus = {GpuInfo{brand + " GPU", profile.ram_gb}};
}

// Converts before dividing, so fractions survive: 1610612736 bytes give 1.5.
double binary_gb(std::uint64_t bytes) {
  return one_decimal(static_cast<double>(bytes) / static_cast<double>(std::uint64_t{1} << 30));
}

base::async::Task<Profile> probe_profile(base::async::TaskRunner& rt, platform::Env& env, Paths paths) {
  // The disk figures describe the models folder as it is now, before boot may move it.
  auto read_facts = [&env, models = std::move(paths.models)] {
    Profile p;
    const platform::CpuInfo cpu = env.cpu();
    p.cpu = std::string(base::trim_unicode(cpu.brand));
    p.cores = cpu.logical_cores;
    // Memory that cannot be read shows as 0.
    p.ram_gb = binary_gb(env.memory_bytes().value_or(0));
    const DiskFigures disk = disk_space_for(env, models);
    p.disk_free_gb = disk.free_gb;
    p.disk_total_gb = disk.total_gb;
    p.os_version = long_os_version(env.os_product_version());
    p.hostname = env.host_name().value_or("");
    return p;
  };
  base::Result<Profile> facts = co_await rt.blocking(std::move(read_facts));
  Profile profile = facts ? std::move(*facts) : Profile{};  // a failure: boot itself was cancelled
  // Set after the facts because the whole profile was just replaced; this way even a default
  // profile names its system.
  profile.os = std::string(kEditionOs);
  profile.arch = std::string(kEditionArch);

  // The edition's system is fixed when the installer is built.
  if constexpr (kEditionOs == "macos") {
    std::string program = "sysctl";
    std::vector<std::string> args{"-n", "machdep.cpu.brand_string"};
    const auto brand = co_await run_with_timeout(rt, env, std::move(program), std::move(args), 800ms);
    // Without an answer in time, the processor text read from the Env stays.
    if (brand) apply_apple_brand(profile, *brand);
  } else {
    auto gpus = co_await probe_gpus(rt, env);
    auto dgx_release = [&env] { return env.files().stat("/etc/dgx-release").ok(); };
    const base::Result<bool> dgx = co_await rt.blocking(std::move(dgx_release));
    // A lookup that failed or was cancelled counts as no release file.
    apply_gpu_list(profile, std::move(gpus), dgx.ok() && *dgx);
  }
  co_return profile;
}

}  // namespace installer
