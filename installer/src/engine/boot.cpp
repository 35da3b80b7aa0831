/*
 * Gathers what the installer needs to know at start into one BootReport and turns that into JSON.
 * engine_boot first waits for the live manifest and the machine profile, stores a fetched manifest
 * and the paths that follow from it in the engine, and only then takes the snapshots the later
 * steps work on. The component survey runs on the blocking pool, the size probes follow it, and
 * the recommendations are marked once the probed sizes are in. A failed fetch, profile or survey
 * leaves an empty or default value and the boot goes on.
 */
#include "installer/src/engine/boot.h"

#include <chrono>

#include "installer/src/engine/boot_components.h"
#include "installer/src/engine/boot_live_manifest.h"
#include "installer/src/paths/source_url.h"
#include "installer/src/manifest/manifest_writer.h"
#include "installer/src/paths/edition.h"
#include "installer/src/probe/disk_space.h"
#include "installer/src/probe/system_probe.h"

namespace installer {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds kSizeProbeLimit = 1500ms;  // per candidate URL

// The rows of every component (reading where each artifact comes from) and the cache disk's free
// space: file system work, done on the blocking pool.
struct Survey {
  std::vector<ComponentInfo> rows;
  // Empty when the free space is not known, which includes a survey that failed as a whole.
  std::optional<double> cache_free_gb;
};

}  // namespace

std::string payload_summary(const PayloadLocations& payload) {
  if (const auto* overlay = payload.overlay()) {
    return overlay->exe + " (+" + std::to_string(overlay->table.size()) + " embedded files)";
  }
  // A payload without an overlay must have a folder, since the pointer is dereferenced at once.
  return payload.folder()->path;
}

base::async::Task<BootState> load_state(std::shared_ptr<Engine> engine) {
  auto live = fetch_live_manifest(engine, manifest_snapshot(*engine));
  auto probe = probe_profile(engine->runtime, engine->env, paths_snapshot(*engine));
  auto [manifest, profile] = co_await base::async::both(std::move(live), std::move(probe));
  BootState state;
  // A result that failed leaves its field at the default. Without `live`, engine_boot keeps the
  // manifest and paths the engine already has.
  if (manifest) state.live = std::move(*manifest);
  if (profile) state.profile = std::move(*profile);
  co_return state;
}

base::async::Task<BootReport> engine_boot(std::shared_ptr<Engine> engine) {
  BootState state = co_await load_state(engine);
  if (state.live) {
    emit_log(*engine, "info", std::nullopt,
             "Using live manifest " + state.live->release + " from the Corvantis installer feed");
    // Copied out first, because the next line moves the manifest away and the paths still need its
    // locations.
    const StringMap locations = state.live->locations;
    engine->manifest.set(std::move(*state.live));
    engine->paths.set(apply_models_location(engine->env, paths_snapshot(*engine), locations));
  }
  // Taken after the live manifest is stored, so the rows, the eligibility and the report all rest
  // on the same manifest and paths, even if the engine's change during the waits below.
  const Manifest manifest = manifest_snapshot(*engine);
  const Paths paths = paths_snapshot(*engine);

  // Copies: a cancelled boot leaves the survey running on the pool after this frame is gone.
  auto survey_fn = [engine, manifest, paths, profile = state.profile] {
    Survey s;
    s.rows.reserve(manifest.components.size());
    for (const Component& c : manifest.components) {
      s.rows.push_back(component_row(engine->env, engine->payload, manifest, c, paths, profile));
    }
    s.cache_free_gb = disk_space_for(engine->env, paths.cache).free_gb;
    return s;
  };
  base::Result<Survey> surveyed = co_await engine->runtime.blocking(std::move(survey_fn));
  // A failed survey gives no rows and no free space; the report then has an empty component list.
  Survey survey = surveyed ? std::move(*surveyed) : Survey{};

  // Every queued size probe at once; their answers go to their rows in queue order.
  std::vector<base::async::Task<std::optional<ResolvedUrl>>> probes;
  // The row each probe belongs to, parallel to `probes`. If row 0 queued two probes and row 2 one,
  // this holds 0, 0, 2, and the answer at index 1 goes to row 0.
  std::vector<std::size_t> probe_rows;
  for (std::size_t i = 0; i < survey.rows.size(); ++i) {
    for (auto& probe : survey.rows[i].size_probes) {
      probes.push_back(
          resolve_source_url(engine->runtime, engine->http, std::move(probe.urls), kSizeProbeLimit, probe.checksummed));
      probe_rows.push_back(i);
    }
  }
  if (!probes.empty()) {
    const auto answers = co_await base::async::all(std::move(probes));
    for (std::size_t k = 0; k < answers.size(); ++k) {
      const auto& answer = answers[k];
      // A probe that failed, found no URL or learned no length counts as size 0, and is still
      // passed on to its row.
      const std::uint64_t size = answer && *answer && (*answer)->length ? *(*answer)->length : 0;
      add_probed_size(survey.rows[probe_rows[k]], size);
    }
  }
  // Works on the rows in place, so it has to come before they are moved into the report.
  mark_recommended(survey.rows, manifest.components);

  BootReport report;
  // The variable's text is not looked at here, only whether env_text returns one.
  report.autoplay = env_text(engine->env, "CORVANTIS_AUTOPLAY").has_value();
  report.cache_free_gb = survey.cache_free_gb;
  report.components = std::move(survey.rows);
  report.dirs = paths;
  // Judged before the profile is moved into the report further down; after that state.profile
  // would no longer hold it.
  report.eligibility = judge_eligibility(state.profile, manifest.requirements);
  report.manifest = manifest;
  report.payload = payload_summary(engine->payload);
  report.profile = std::move(state.profile);
  co_return report;
}

nlohmann::json boot_json(const BootReport& report) {
  Json components = Json::array();
  for (const auto& row : report.components) components.push_back(component_info_to_json(row));
  Json boot = Json::object();
  put_bool_field(boot, "autoplay", report.autoplay);
  put_f64_field(boot, "cacheFreeGb", report.cache_free_gb);
  boot["components"] = std::move(components);
  boot["dirs"] = paths_to_json(report.dirs);
  boot["eligibility"] = eligibility_to_json(report.eligibility);
  boot["manifest"] = manifest_to_json(report.manifest);
  put_str_field(boot, "payload", report.payload);
  // The platform and the version are constants of this installer and do not come from the report.
  put_str_field(boot, "platformId", kPlatformId);
  boot["profile"] = profile_to_json(report.profile);
  put_str_field(boot, "version", kInstallerVersion);
  return boot;
}

}  // namespace installer
