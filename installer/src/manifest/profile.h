#pragma once
// The machine profile the installer probes and shows its page (written by profile_to_json in
// manifest_writer.h).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace installer {

struct GpuInfo {
  std::string name;
  // Graphics memory in GB; absent when unknown.
  std::optional<double> vram_gb;
  bool operator==(const GpuInfo&) const = default;
};

struct Profile {
  std::string os;
  std::string os_version;
  std::string arch;
  std::string hostname;
  std::string cpu;
  std::size_t cores = 0;
  // Memory in GiB.
  double ram_gb = 0;
  std::vector<GpuInfo> gpus;
  std::optional<std::uint32_t> apple_gen;
  std::optional<std::string> apple_chip;
  bool is_dgx = false;
  // Decimal GB of the disk holding the models folder.
  std::optional<double> disk_free_gb;
  std::optional<double> disk_total_gb;
  bool operator==(const Profile&) const = default;
};

}  // namespace installer
