#pragma once
// Boot: the first thing the installer's page and the terminal installer ask of the engine. It
// fetches the live manifest while it probes the machine, switches the engine to the live manifest
// when one fits, and answers with the boot report: the profile, the eligibility of this edition,
// one row per component, the folders and the manifest. boot_json gives its page form.
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/async/task.h"
#include "installer/src/engine/boot_components.h"
#include "installer/src/engine/engine.h"
#include "installer/src/manifest/profile.h"

namespace installer {

struct BootReport {
  bool autoplay = false;  // CORVANTIS_AUTOPLAY is set
  std::optional<double> cache_free_gb;
  std::vector<ComponentInfo> components;  // in manifest order
  Paths dirs;
  Eligibility eligibility;
  Manifest manifest;
  std::string payload;  // payload_summary
  Profile profile;
};

// The page's boot record (keys in ascending byte order): autoplay, cacheFreeGb, components, dirs,
// eligibility, manifest, payload, platformId, profile, version.
nlohmann::json boot_json(const BootReport& report);

struct BootState {
  std::optional<Manifest> live;  // the live manifest, when one arrived that fits
  Profile profile;
};

// The live-manifest request beside the machine probe (on a copy of the engine's folders); returns
// when both have ended. Changes nothing in the engine.
base::async::Task<BootState> load_state(std::shared_ptr<Engine> engine);

// The whole boot, repeated at every call; never fails. With a live manifest the engine's manifest
// and then its folders (the live models location) are replaced, each under its own lock, and
// "Using live manifest <release> from the Corvantis installer feed" is logged. Waits for the feed
// (at most its `timeoutMs`) and then for the size probes (at most 1.5 s per candidate URL).
base::async::Task<BootReport> engine_boot(std::shared_ptr<Engine> engine);

// "<executable> (+<n> embedded files)" for an overlay, the folder's path for a payload folder.
std::string payload_summary(const PayloadLocations& payload);

}  // namespace installer
