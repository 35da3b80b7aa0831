/*
 * Builds the shared engine record and holds the small operations that other tasks use to change or
 * read it. Status changes go into a guarded map first and then out through the sink as events
 * stamped with the time since t0. Fetch jobs carry their own lock for phase and pause, while their
 * byte counts and cancel flag are atomics that can be read without it. Background jobs wait on a
 * latch that opens when the count of foreground transfers falls to zero.
 */
#include "installer/src/engine/engine.h"

#include "installer/src/engine/snapshot.h"
#include "installer/src/paths/edition.h"

namespace installer {

FetchJob::FetchJob(std::string component_id, Artifact art, ArtifactSource src, bool is_background,
                   std::uint64_t expected_total)
    : component(std::move(component_id)), artifact(std::move(art)), source(std::move(src)),
      background(is_background) {
  // The counters already exist here, made by their member initializer. The pointer is const, but
  // what it points to can still change.
  counters->total = expected_total;
}

Phase FetchJob::phase() const {
  std::lock_guard<std::mutex> g(mu_);
  return phase_;
}

void FetchJob::set_phase(Phase p) {
  std::lock_guard<std::mutex> g(mu_);
  phase_ = p;
}

std::optional<TryPause> FetchJob::try_pause() const {
  // The pause holds a string and several fields, so it is copied whole under the lock; a reader
  // never sees half of an update.
  std::lock_guard<std::mutex> g(mu_);
  return try_pause_;
}

void FetchJob::set_try_pause(std::optional<TryPause> pause) {
  std::lock_guard<std::mutex> g(mu_);
  try_pause_ = std::move(pause);
}

std::string job_key(std::string_view component, std::string_view file) {
  std::string key(component);
  key.push_back('/');
  key.append(file);
  return key;
}

std::shared_ptr<FetchJob> make_fetch_job(platform::Env& env, const PayloadLocations& payload,
                                         std::string component, const Artifact& artifact, ArtifactSource source,
                                         bool background) {
  std::uint64_t total = 0;
  // The manifest's approximate size is not used: a job that has only that starts with total 0,
  // which means unknown.
  if (artifact.size) {
    total = *artifact.size;
  } else if (auto carried = find_bundled_payload(env, payload, artifact.file)) {
    total = *carried;
  }
  return std::make_shared<FetchJob>(std::move(component), artifact, std::move(source), background, total);
}

Engine::Engine(EngineDeps deps, Manifest m, Paths p, PayloadLocations where, std::shared_ptr<base::http::Client> client,
               std::shared_ptr<EventSink> out, bool is_headless)
    : runtime(deps.runtime), env(deps.env), manifest(std::move(m)), paths(std::move(p)), payload(std::move(where)),
      http(std::move(client)), sink(std::move(out)), owns_tool_links(deps.owns_tool_links),
      t0(deps.env.clock()->now()), headless(is_headless) {}

base::http::ClientSettings engine_http_settings(platform::Env& env) {
  base::http::ClientSettings s;
  s.user_agent = "CorvantisInstaller/" + std::string(kInstallerVersion);
  s.connect_timeout = std::chrono::seconds(12);
  s.read_timeout = std::chrono::seconds(45);
  s.max_idle_connections = 10;
  s.proxy_from_environment = true;
  s.follow_redirects = true;
  s.read_piece = 256 * 1024;  // large downloads: fewer, larger reads than libcurl's 16 KiB
  s.clock = env.clock();
  return s;
}

base::Result<std::shared_ptr<Engine>> build_engine_context(EngineDeps deps, Manifest manifest,
                                                           PayloadLocations payload,
                                                           std::shared_ptr<EventSink> sink, bool headless) {
  // Reads both `payload` and `manifest` before they are moved into the engine below, so this must
  // stay ahead of make_shared.
  Paths paths = apply_models_location(deps.env, build_paths(deps.env, payload_text(payload)), manifest.locations);
  auto http = base::http::Client::create(engine_http_settings(deps.env));
  // Returns before the engine exists and before the tick task is spawned, so a failure leaves
  // nothing running.
  if (!http) return base::err(base::ErrCode::unsupported, "http client");
  auto engine = std::make_shared<Engine>(deps, std::move(manifest), std::move(paths), std::move(payload),
                                         std::move(*http), std::move(sink), headless);
  (void)deps.runtime.spawn(engine_tick_task(engine));
  return engine;
}

std::uint64_t elapsed_ms(const Engine& engine) {
  const auto d = engine.env.clock()->now() - engine.t0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A negative difference is clamped, since the cast to unsigned would turn it into a huge time.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void emit_log(Engine& engine, std::string_view level, std::optional<std::string_view> comp, std::string_view text) {
  engine.sink->emit(LogEvent{std::string(level), comp ? std::optional<std::string>(*comp) : std::nullopt,
                             std::string(text), elapsed_ms(engine)});
}

void set_phase(Engine& engine, std::string_view id, Phase phase, std::string_view msg) {
  const base::MonoTime now = engine.env.clock()->now();
  engine.status.with([&](std::map<std::string, ComponentStatus>& all) {
    ComponentStatus& s = all[std::string(id)];
    // Relies on the order of the Phase enumerators: each value from fetching to error counts as
    // working. A component that starts again keeps its first start time, whereas `finished` is
    // overwritten by each final phase.
    if (phase >= Phase::fetching && phase <= Phase::error && !s.started) s.started = now;
    if (is_final(phase)) s.finished = now;
    s.phase = phase;
    s.msg = std::string(msg);
  });
  // Outside the lock, so a sink that asks for component_status does not meet a lock this call
  // still holds.
  engine.sink->emit(PhaseEvent{std::string(id), phase, std::string(msg), elapsed_ms(engine)});
}

ComponentStatus component_status(Engine& engine, std::string_view id) {
  return engine.status.with([&](std::map<std::string, ComponentStatus>& all) {
    // Looks up with find, because operator[] would add an entry for a component that was merely
    // asked about.
    const auto it = all.find(std::string(id));
    return it == all.end() ? ComponentStatus{} : it->second;
  });
}

void cancel_all_jobs(Engine& engine) {
  engine.jobs.with([](std::map<std::string, std::shared_ptr<FetchJob>>& jobs) {
    // Only raises the flags and does not wait for the jobs to stop. A job added to the map
    // afterwards is not cancelled by this call.
    for (auto& [key, job] : jobs) job->counters->cancel = true;
  });
}

Manifest manifest_snapshot(const Engine& engine) { return engine.manifest.get(); }
Paths paths_snapshot(const Engine& engine) { return engine.paths.get(); }

void count_foreground_transfer(Engine& engine) { ++engine.foreground_transfers; }

void end_foreground_transfer(Engine& engine) {
  // The decrement and its result are one atomic step, so when two transfers end together from a
  // count of 2, one sees 1 and the other 0, and the latch is set once. Each call must match an
  // earlier count_foreground_transfer.
  if (--engine.foreground_transfers == 0) engine.foreground_idle.set(true);
}

base::async::Task<base::Status> wait_for_background_turn(Engine& engine, const ByteCounters& counters) {
  for (;;) {
    if (engine.foreground_transfers.load() == 0) co_return base::ok_status();
    // The version is read together with the value and handed to the wait below, so that a change
    // made between the two is not missed.
    const auto [open, version] = engine.foreground_idle.get_versioned();
    if (open) co_return base::ok_status();
    // Checked after the two ways to go ahead, so a cancelled job whose turn has come gets ok from
    // here and must notice the flag itself. Setting the flag does not wake the latch; the timed
    // wait below is what brings the loop back to see it.
    if (counters.cancel.load()) co_return base::err(base::ErrCode::cancelled, "cancelled");
    // A change of the latch, or 500 ms, whichever comes first; then look again.
    (void)co_await engine.runtime.with_timeout(engine.foreground_idle.changed(version), std::chrono::milliseconds(500));
  }
}

}  // namespace installer
