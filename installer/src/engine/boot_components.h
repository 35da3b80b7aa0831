#pragma once
// What boot says about each component (sizes, sources, whether it fits and is recommended) and
// whether the edition suits the machine. Plain functions over copies of the manifest, the folders
// and the profile; the JSON forms are the ones the boot record carries.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "installer/src/manifest/manifest.h"
#include "installer/src/manifest/profile.h"
#include "installer/src/paths/artifact_source.h"
#include "installer/src/paths/folders.h"
#include "installer/src/paths/payload_locations.h"
#include "platform/env/env.h"

namespace installer {

// Memory a component may lack and still fit (GB), the same for graphics memory, and the share of
// unified memory that counts as graphics memory.
inline constexpr double kRamTolerance = 0.5;
inline constexpr double kVramTolerance = 0.3;
inline constexpr double kUnifiedVramShare = 0.7;

// One picked artifact as the chooser shows it.
struct SourceInfo {
  std::string file;
  std::optional<std::string> label;
  std::optional<std::uint64_t> size;  // known size, else the approximation
  ArtifactSource::Kind source = ArtifactSource::Kind::remote;
};

// A HEAD probe for an artifact's size: its candidate URLs, and whether it has a SHA-256 (the
// probe is held to the same URL rules as its download).
struct SizeProbe {
  std::vector<std::string> urls;
  bool checksummed = false;
};

struct ComponentInfo {
  std::string id;
  std::uint64_t bundled = 0;   // bytes the installer carries
  std::uint64_t download = 0;  // bytes still to download
  bool fits = false;
  bool installed = false;
  bool recommended = false;
  bool size_unknown = false;  // a size probe found nothing
  std::vector<SourceInfo> sources;
  // Each remote artifact without a size, in pick order: one HEAD probe each.
  std::vector<SizeProbe> size_probes;
};

// The row of one component, before its size probes and the recommendation. Reads the file system
// (where each artifact comes from) and may create a "store" artifact's staging folder.
ComponentInfo component_row(platform::Env& env, const PayloadLocations& payload, const Manifest& manifest,
                            const Component& component, const Paths& paths, const Profile& profile);

// The component's memory and graphics-memory needs against the machine.
bool component_fits(const Component& component, const Profile& profile);

// Adds one size probe's answer (0 when nothing answered or no length) to its row.
void add_probed_size(ComponentInfo& row, std::uint64_t size);

// Sets `recommended` on rows[i] for components[i] (same order): ungrouped ones when required, or
// default and fitting; in a group only the first default, fitting component.
void mark_recommended(std::vector<ComponentInfo>& rows, const std::vector<Component>& components);

struct Eligibility {
  std::vector<std::string> issues;     // in the order of the checks
  std::optional<std::string> suggest;  // the edition to suggest when the chip is out of range
  bool ok() const { return issues.empty(); }
};

// The Apple chip generation range, an NVIDIA graphics processor, and the minimum memory.
Eligibility judge_eligibility(const Profile& profile, const Requirements& requirements);

nlohmann::json component_info_to_json(const ComponentInfo& row);
nlohmann::json eligibility_to_json(const Eligibility& eligibility);

}  // namespace installer
