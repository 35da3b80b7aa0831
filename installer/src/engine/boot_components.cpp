/*
 * Turns the manifest and the machine profile into the rows and the verdict that boot reports.
 * component_row works out where each artifact comes from and sums its bytes, leaving a size probe
 * for a remote artifact with no size. The caller feeds each probe's answer back through
 * add_probed_size, and mark_recommended runs over the whole list, since a group's choice depends
 * on the rows before it. judge_eligibility is separate and looks at the edition as a whole.
 */
#include "installer/src/engine/boot_components.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>

#include "base/text/strings.h"
#include "installer/src/manifest/manifest_writer.h"

namespace installer {
namespace {

// Byte counts from a manifest may be anything; a sum past 2^64 stays at the largest count.
void add_bytes(std::uint64_t& total, std::uint64_t n) {
  // Compares with the room left, because total + n would wrap before it could be tested. With 10
  // bytes of room and n = 20, the total becomes the maximum.
  total = n > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                : total + n;
}

// A number with no decimal places, rounded to the nearest whole number (a half to the even one).
std::string whole_number(double v) {
  // The largest double prints as 309 digits here, so 512 bytes hold any value with its sign and
  // terminator.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.0f", std::nearbyint(v));
  return buf;
}

bool has_nvidia_gpu(const Profile& profile) {
  return std::any_of(profile.gpus.begin(), profile.gpus.end(), [](const GpuInfo& g) {
    return base::ascii_lower(g.name).find("nvidia") != std::string::npos || g.name.find("GB10") != std::string::npos;
  });
}

}  // namespace

bool component_fits(const Component& component, const Profile& profile) {
  const bool memory = !component.min_ram_gb || profile.ram_gb + kRamTolerance >= *component.min_ram_gb;
  if (!component.min_vram_gb) return memory;
  double best = 0;
  if (profile.apple_gen || profile.is_dgx) {
    // Unified memory gets the share but no tolerance: 16 GB counts as 11.2 GB of graphics memory.
    best = kUnifiedVramShare * profile.ram_gb;
  } else {
    // The largest single card counts, not the sum: two 12 GB cards give 12.3 with the tolerance. A
    // card with no reported memory is passed over.
    double largest = 0;
    for (const auto& g : profile.gpus) {
      if (g.vram_gb) largest = std::max(largest, *g.vram_gb);
    }
    best = kVramTolerance + largest;
  }
  return memory && best >= *component.min_vram_gb;
}

ComponentInfo component_row(platform::Env& env, const PayloadLocations& payload, const Manifest& manifest,
                            const Component& component, const Paths& paths, const Profile& profile) {
  ComponentInfo row;
  row.id = component.id;
  // Starts true and is cleared by the first artifact not installed, so a component with no picked
  // artifacts counts as installed.
  row.installed = true;
  for (const Artifact& artifact : pick_artifacts(env, payload, manifest, component, paths)) {
    const ArtifactSource source = artifact_state(env, payload, manifest, artifact, paths);
    std::optional<std::uint64_t> known = artifact.size;
    // An exact size comes from the manifest, else from the carried file. The approximation is kept
    // apart, as it must not stop a better figure from being used.
    if (!known) known = find_bundled_payload(env, payload, artifact.file);
    switch (source.kind) {
      case ArtifactSource::Kind::bundled:
        if (known) add_bytes(row.bundled, *known);
        break;
      case ArtifactSource::Kind::remote:
        if (known) {
          add_bytes(row.download, *known);
        } else if (artifact.approx_size) {
          add_bytes(row.download, *artifact.approx_size);
        } else {
          row.size_probes.push_back(SizeProbe{source.urls, artifact.sha256.has_value()});
        }
        break;
      // A cached artifact adds no bytes to either sum, yet it still clears `installed` below.
      case ArtifactSource::Kind::cached:
      case ArtifactSource::Kind::installed:
        break;
    }
    if (source.kind != ArtifactSource::Kind::installed) row.installed = false;
    row.sources.push_back(SourceInfo{artifact.file, artifact.label, known ? known : artifact.approx_size, source.kind});
  }
  row.fits = component_fits(component, profile);
  return row;
}

void add_probed_size(ComponentInfo& row, std::uint64_t size) {
  add_bytes(row.download, size);
  // The flag is not reset by later answers, so one failed probe marks the row even when its other
  // probes gave sizes.
  if (size == 0) row.size_unknown = true;
}

void mark_recommended(std::vector<ComponentInfo>& rows, const std::vector<Component>& components) {
  std::set<std::string> claimed;
  for (std::size_t i = 0; i < rows.size() && i < components.size(); ++i) {
    const Component& c = components[i];
    ComponentInfo& row = rows[i];
    if (!c.group) {
      row.recommended = c.required || (c.is_default && row.fits);
    } else {
      // A default that does not fit claims nothing, so the next fitting default of its group can
      // still be chosen. `required` plays no part inside a group.
      row.recommended = c.is_default && row.fits && !claimed.contains(*c.group);
      if (row.recommended) claimed.insert(*c.group);
    }
  }
}

Eligibility judge_eligibility(const Profile& profile, const Requirements& req) {
  Eligibility e;
  // Without a known Apple generation the range is not checked. This is also the one check that
  // sets `suggest`.
  if (profile.apple_gen && ((req.apple_gen_min && *profile.apple_gen < *req.apple_gen_min) ||
                            (req.apple_gen_max && *profile.apple_gen > *req.apple_gen_max))) {
    e.issues.push_back("This edition is tuned for a different Apple chip than your " +
                       profile.apple_chip.value_or(""));
    e.suggest = req.otherwise_suggest;
  }
  if (req.gpu && *req.gpu == "nvidia" && !has_nvidia_gpu(profile)) e.issues.push_back("No NVIDIA GPU detected");
  // Same tolerance as component_fits: for a minimum of 8 GB, 7.6 passes (8.1), while 7.4 fails
  // (7.9) and is reported as 7 GB.
  if (req.min_ram_gb && profile.ram_gb + kRamTolerance < *req.min_ram_gb) {
    e.issues.push_back(whole_number(profile.ram_gb) + " GB memory detected; " + whole_number(*req.min_ram_gb) +
                       " GB is the minimum");
  }
  return e;
}

nlohmann::json component_info_to_json(const ComponentInfo& row) {
  Json sources = Json::array();
  for (const auto& s : row.sources) {
    Json o = Json::object();
    put_str_field(o, "file", s.file);
    put_opt_str_field(o, "label", s.label);
    put_opt_u64_field(o, "size", s.size);
    put_str_field(o, "source", source_name(s.source));
    sources.push_back(std::move(o));
  }
  Json o = Json::object();
  put_u64_field(o, "bundled", row.bundled);
  put_u64_field(o, "download", row.download);
  put_bool_field(o, "fits", row.fits);
  put_str_field(o, "id", row.id);
  put_bool_field(o, "installed", row.installed);
  put_bool_field(o, "recommended", row.recommended);
  // Written only when true, so a reader must take a missing key as false.
  if (row.size_unknown) put_bool_field(o, "sizeUnknown", true);
  o["sources"] = std::move(sources);
  return o;
}

nlohmann::json eligibility_to_json(const Eligibility& e) {
  Json o = Json::object();
  put_str_list_field(o, "issues", e.issues);
  put_bool_field(o, "ok", e.ok());
  put_opt_str_field(o, "suggest", e.suggest);
  return o;
}

}  // namespace installer
