/*
 * Installs the planned components one after another and reports the milestones. For each one,
 * run_install_job checks its requirements, waits for its files, installs them singly or as one
 * Debian batch and runs the post-install steps; the text that comes back becomes the note of the
 * final phase. A failed component made of Debian packages may get a second try together with its
 * fallback. After each attempt check_milestones reads the phases, so a component's phase must be
 * set before that call.
 */
#include "installer/src/run/install_run.h"

#include <algorithm>

#include "installer/src/engine/plan.h"
#include "installer/src/run/fetch_jobs.h"
#include "installer/src/install/install_methods.h"
#include "installer/src/install/key_targets.h"
#include "installer/src/install/post_steps.h"

namespace installer {
namespace {

constexpr std::chrono::milliseconds kDebTick{150};

// One fetched file of the component being installed.
struct Downloaded {
  std::string path;
  std::shared_ptr<FetchJob> job;
  bool own_copy = false;
};

// Takes the paths as they are now; a later change does not reach a context already made. `quiet`
// is true only for the fallback retry.
InstallCtx install_ctx(Engine& eng, const std::string& id, bool quiet) {
  return InstallCtx{paths_snapshot(eng), eng, id, quiet, eng.headless, CommandHost{eng.runtime, eng.env}};
}

// The check for an empty list is needed because all_of is true for one, which would make a
// component without artifacts count as Debian packages.
bool all_debs(const Component& c) {
  return !c.artifacts.empty() &&
         std::all_of(c.artifacts.begin(), c.artifacts.end(), [](const Artifact& a) { return a.method == "deb"; });
}

std::string display_name(const Component& c) { return c.name.empty() ? c.id : c.name; }

// A Debian batch: the ticker shares the batch's progress among the packages while it runs.
base::async::Task<base::Result<std::string>> install_batch(Engine& eng, const Component& c, const InstallCtx& ctx,
                                              const std::vector<Downloaded>& entries) {
  set_phase(eng, c.id, Phase::installing, "Installing packages");
  auto batch = std::make_shared<ByteCounters>();
  std::uint64_t total = 0;
  std::vector<std::shared_ptr<FetchJob>> jobs;
  std::vector<std::string> paths;
  for (const auto& d : entries) {
    total += d.job->counters->total.load();
    jobs.push_back(d.job);
    paths.push_back(d.path);
  }
  // At least 1, so the total is never zero even when no job knows its size.
  batch->total = std::max<std::uint64_t>(total, 1);
  auto ticker = eng.runtime.spawn(deb_progress_ticker(eng.runtime, batch, jobs));
  auto installed = co_await install_deb_batch(std::move(paths), ctx, batch);
  // Stopped on success and failure alike, before the result is looked at.
  ticker.cancel();
  (void)co_await ticker.join();  // it writes nothing more once this returns
  if (!installed) co_return installed.failure();
  // Fills every package's progress to its full size. This has to follow the join, or a last tick
  // could put a smaller share back.
  for (const auto& j : jobs) j->counters->verified = j->counters->total.load();
  const std::string done = std::to_string(entries.size()) + " packages installed";
  emit_log(eng, "ok", c.id, done);
  co_return done;
}

// Installs in order and stops at the first failure; entries installed before it stay. The text
// returned is that of the last entry, so a fresh install followed by one already present ends as
// "Already installed".
base::async::Task<base::Result<std::string>> install_entries(Engine& eng, const Component& c, const InstallCtx& ctx,
                                                const std::vector<Downloaded>& entries) {
  std::string done = "Installed";
  for (const auto& d : entries) {
    if (d.job->source.kind == ArtifactSource::Kind::installed) {
      done = "Already installed";
      continue;
    }
    d.job->set_phase(Phase::installing);
    set_phase(eng, c.id, Phase::installing, method_note(d.job->artifact.method));
    auto r = co_await install_artifact(d.path, *d.job, ctx, d.job->counters, d.own_copy);
    if (!r) co_return r.failure();
    done = *r;
    const Artifact& a = d.job->artifact;
    emit_log(eng, "ok", c.id, a.label.value_or(a.file) + " — " + done);
  }
  co_return done;
}

// Everything between the component's turn and its final phase; the failure text on failure.
base::async::Task<base::Result<std::string>> install_component(std::shared_ptr<Engine> engine, const Component& c) {
  Engine& eng = *engine;
  // Used only for jobs that do not exist yet; commit has normally made and started them, and then
  // the loop below just waits.
  const bool background = eng.core.get().count(c.id) == 0;
  std::vector<Downloaded> entries;
  for (const auto& job : ensure_jobs(eng, c.id, background)) {
    start_fetch_job(engine, job);
    // Only a queued component moves to waiting, so the second and later files do not set the phase
    // again.
    if (component_phase(eng, c.id) == Phase::queued) set_phase(eng, c.id, Phase::waiting, "Waiting for download");
    auto got = co_await wait_for_download(*job);
    if (!got) co_return got.failure();
    entries.push_back(Downloaded{got->path, job, got->own_copy});
  }
  const InstallCtx ctx = install_ctx(eng, c.id, false);
  const auto debs = std::count_if(entries.begin(), entries.end(), [](const Downloaded& d) {
    return d.job->artifact.method == "deb" && d.job->source.kind != ArtifactSource::Kind::installed;
  });
  // A batch needs two or more packages and nothing else: with two packages to install and a third
  // already installed, debs is 2 and entries 3, so they go one by one.
  const bool batch = debs >= 2 && static_cast<std::size_t>(debs) == entries.size();
  base::Result<std::string> done = base::err("not installed");
  if (batch) {
    done = co_await install_batch(eng, c, ctx, entries);
  } else {
    done = co_await install_entries(eng, c, ctx, entries);
  }
  if (!done) co_return done;
  // The steps receive the install text and return the one shown at the end; their failure fails
  // the component.
  co_return co_await run_post_steps(*done, eng, c, ctx);
}

void fail_component(Engine& eng, const std::string& id, const std::string& text) {
  emit_log(eng, "error", id, text);
  set_phase(eng, id, Phase::error, text);
}

// C failed; installs F's and C's Debian packages as one batch instead (a package C needs may sit
// in F). Only the packages are installed: the retry runs only for components made of them.
base::async::Task<void> fallback_retry(std::shared_ptr<Engine> engine, const Component& c, const std::string& failure,
                                       const Component& f_then) {
  Engine& eng = *engine;
  emit_log(eng, "warn", c.id, failure + " — retrying together with " + display_name(f_then));
  // The manifest is read again, so the fallback is looked up by id and the pointer refers to this
  // copy, which lives as long as the task.
  const Manifest fresh = manifest_snapshot(eng);
  const Component* f = find_component(fresh, f_then.id);
  if (!f) {
    fail_component(eng, c.id, "unknown fallback component");
    co_return;
  }
  set_phase(eng, c.id, Phase::waiting, "Waiting for " + f->name);
  std::vector<Downloaded> kept;
  // The fallback's packages go first in the batch.
  const std::vector<std::pair<std::string, bool>> sources{{f->id, true}, {c.id, false}};
  for (const auto& [id, background] : sources) {
    for (const auto& job : ensure_jobs(eng, id, background)) {
      start_fetch_job(engine, job);
      auto got = co_await wait_for_download(*job);
      if (!got) {
        fail_component(eng, c.id, got.error());
        co_return;
      }
      // Files of other kinds are waited for but not passed on.
      if (job->artifact.method == "deb") kept.push_back(Downloaded{got->path, job, got->own_copy});
    }
  }
  set_phase(eng, c.id, Phase::installing, "Installing packages");
  set_phase(eng, f->id, Phase::installing, "Installing packages");
  const InstallCtx ctx = install_ctx(eng, c.id, true);
  auto batch = std::make_shared<ByteCounters>();
  batch->total = 100;
  std::vector<std::string> paths;
  for (const auto& d : kept) paths.push_back(d.path);
  if (auto s = co_await install_deb_batch(std::move(paths), ctx, batch); !s) {
    fail_component(eng, c.id, s.error());
    co_return;
  }
  for (const auto& d : kept) d.job->counters->verified = d.job->counters->total.load();
  // Only the failed component's steps run here, not the fallback's.
  auto post = co_await run_post_steps(std::to_string(kept.size()) + " packages installed", eng, c, ctx);
  if (!post) {
    fail_component(eng, c.id, post.error());
    co_return;
  }
  // If the fallback comes later in the order, the install run finds it done and passes over it.
  set_phase(eng, f->id, Phase::done, "Installed with " + c.name);
  set_phase(eng, c.id, Phase::done, *post);
}

}  // namespace

std::string_view method_note(std::string_view method) {
  if (method == "zip" || method == "tar") return "Unpacking";
  if (method == "deb") return "Installing package";
  if (method == "dmg") return "Copying to Applications";
  if (method == "appimage") return "Placing app";
  if (method == "store") return "Placing model files";
  return "Installing";
}

// A failed fetch still counts as a result and comes back as the outcome's own error. Only a wait
// that itself ended early gives "cancelled".
base::async::Task<FetchOutcome> wait_for_download(FetchJob& job) {
  auto value = co_await job.result.wait_until([](const std::optional<FetchOutcome>& v) { return v.has_value(); });
  if (!value) co_return base::err(value.code(), "cancelled");
  // The first star opens the wait's result, the second the optional, which the predicate has shown
  // to be filled. The outcome is copied, so others may wait on the same job.
  co_return **value;
}

Phase component_phase(Engine& engine, std::string_view id) { return component_status(engine, id).phase; }

std::vector<std::string> collect_failed_ids(Engine& engine, const std::vector<std::string>& ids) {
  std::vector<std::string> failed;
  for (const auto& id : ids) {
    if (component_phase(engine, id) == Phase::error) failed.push_back(id);
  }
  return failed;
}

// Works out both milestones from the phases of the whole order. With an empty core set core_final
// stays true, so core-ready is reported at the first check.
base::async::Task<void> check_milestones(Engine& eng) {
  const std::vector<std::string> order = eng.order.get();
  const std::set<std::string> core = eng.core.get();
  bool core_final = true, all_final = true;
  for (const auto& id : order) {
    const bool final = is_final(component_phase(eng, id));
    all_final = all_final && final;
    if (core.count(id)) core_final = core_final && final;
  }
  // Holds components in the error phase only; skipped ones do not make a milestone fail.
  const std::vector<std::string> failed = collect_failed_ids(eng, order);
  // The exchange runs only once the core is final, so an earlier check cannot use up the flag.
  if (core_final && !eng.core_ready.exchange(true)) {
    (void)co_await write_key_targets(eng);
    // Looks at core components alone: a failed background one is listed in the milestone while ok
    // stays true.
    const bool ok = std::none_of(failed.begin(), failed.end(), [&](const std::string& id) { return core.count(id); });
    eng.app_in_place.store(installed_app_present(eng));
    eng.sink->emit(InstallMilestone{"core-ready", ok, failed, elapsed_ms(eng), eng.app_in_place.load()});
  }
  // The all-done flag (the snapshot's allDone) goes up only once its key save and milestone are
  // through, so whoever sees it finds the keys written. The install run is the only caller and
  // calls one at a time, so nothing slips in between the check and the store. (core-ready is
  // raised first on purpose: a key save that sees it writes its keys itself.)
  if (all_final && !eng.all_done.load()) {
    (void)co_await write_key_targets(eng);
    eng.app_in_place.store(installed_app_present(eng));
    // One reading serves both the stored time and the milestone, so the two agree.
    const std::uint64_t at = elapsed_ms(eng);
    eng.all_done_at_ms = static_cast<std::int64_t>(at);
    eng.sink->emit(InstallMilestone{"all-done", failed.empty(), failed, at, eng.app_in_place.load()});
    eng.all_done.store(true);
  }
}

// Deals the batch's progress out in job order, filling one package before the next: with 120
// verified and totals of 100 and 50, the first gets 100 and the second 20. It loops until its
// sleep reports a cancel.
base::async::Task<void> deb_progress_ticker(base::async::TaskRunner& runtime, std::shared_ptr<ByteCounters> batch,
                               std::vector<std::shared_ptr<FetchJob>> jobs) {
  for (;;) {
    std::uint64_t rest = batch->verified.load();
    for (const auto& j : jobs) {
      const std::uint64_t share = std::min(j->counters->total.load(), rest);
      j->counters->verified = share;
      rest -= share;
    }
    if (!co_await runtime.sleep(kDebTick)) co_return;
  }
}

// The task holds the engine by shared pointer, so the engine lives until the run ends.
void spawn_install_run(const std::shared_ptr<Engine>& engine, std::vector<std::string> order) {
  (void)engine->runtime.spawn(run_install_job(std::move(order), engine));
}

base::async::Task<void> run_install_job(std::vector<std::string> order, std::shared_ptr<Engine> engine) {
  Engine& eng = *engine;
  // This copy must last for the whole run: the component references handed to the awaited tasks
  // point into it.
  const Manifest manifest = manifest_snapshot(eng);
  for (const auto& id : order) {
    const Component* c = find_component(manifest, id);
    if (!c) continue;
    // True for a component that an earlier fallback retry installed along with its own.
    if (component_phase(eng, id) == Phase::done) continue;
    std::optional<std::string> missing;
    // Stops at the first requirement that is not done, which relies on requirements coming earlier
    // in the order. Skipped counts as not done, so a failure carries on: if A fails, B that needs
    // A is skipped, and so is C that needs B.
    for (const auto& r : c->requires_ids) {
      if (component_phase(eng, r) == Phase::done) continue;
      const Component* needed = find_component(manifest, r);
      missing = needed ? needed->name : r;
      break;
    }
    if (missing) {
      set_phase(eng, id, Phase::skipped, "Needs " + *missing);
      continue;
    }
    auto outcome = co_await install_component(engine, *c);
    if (outcome) {
      set_phase(eng, id, Phase::done, *outcome);
    } else {
      const Component* f = c->fallback_with ? find_component(manifest, *c->fallback_with) : nullptr;
      // The fallback is used only when it is part of this plan, so a retry never brings in a
      // component that was not selected.
      const bool planned = f && std::find(order.begin(), order.end(), f->id) != order.end();
      if (planned && all_debs(*c) && all_debs(*f)) {
        co_await fallback_retry(engine, *c, outcome.error(), *f);
      } else {
        fail_component(eng, id, outcome.error());
      }
    }
    co_await check_milestones(eng);
  }
  // Needed for an empty order and for a run that ends in skipped components, since those leave the
  // loop body before the check above.
  co_await check_milestones(eng);
}

}  // namespace installer
