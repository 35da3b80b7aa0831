#include "installer/src/fetch/fetch_artifact.h"

#include <filesystem>

#include "base/text/strings.h"
#include "base/text/utf8.h"
#include "installer/src/paths/download.h"
#include "installer/src/fetch/seg_state.h"
#include "installer/src/fetch/segmented_download.h"
#include "installer/src/fetch/stream_download.h"
#include "installer/src/fetch/transfer_sink.h"
#include "installer/src/paths/source_url.h"
#include "installer/src/payload/unpack.h"

namespace installer {
namespace {

base::Err cancelled() { return base::err(base::ErrCode::cancelled, "cancelled"); }

std::uint64_t file_length(platform::Env& env, const std::string& path) {
  const auto info = env.files().stat(path);
  return info ? info->size : 0;
}

// Runs a small file-system step on the blocking pool (removing a file of many gigabytes, a
// rename, a folder sync can each take a while).
template <class F>
base::async::Task<void> on_pool(Engine& engine, F step) {
  (void)co_await engine.runtime.blocking(std::move(step));
}

// The target, when it is a finished download of the artifact (hashed again when its method asks
// for a check at every use; a wrong one is removed). Blocking.
base::Result<bool> present_and_checked(base::FileOps& files, const Download& dl, const Artifact& art,
                                       ByteCounters& counters) {
  if (!dl.present(files, art.size, art.sha256)) return false;
  auto wrong = dl.check(files, art.sha256, checked_at_every_use(art.method), {&counters.verified, &counters.cancel});
  if (!wrong) return wrong.failure();
  if (*wrong) dl.remove_all(files);
  return !*wrong;
}

base::async::Task<base::Result<FetchedFile>> fetch_remote(std::shared_ptr<Engine> engine,
                                                          std::shared_ptr<FetchJob> job) {
  Engine& eng = *engine;
  platform::Env& env = eng.env;
  const Artifact& art = job->artifact;
  const std::shared_ptr<ByteCounters> counters = job->counters;
  const std::vector<std::string>& candidates = job->source.urls;
  FetchContext ctx = fetch_context(eng);
  ctx.checksummed = art.sha256.has_value();
  // Copies taken once: a later change of the engine's record does not move this fetch.
  const Manifest manifest = manifest_snapshot(eng);
  const Paths paths = paths_snapshot(eng);

  if (job->background) {
    if (auto turn = co_await wait_for_background_turn(eng, *counters); !turn) co_return turn.failure();
  }
  auto permit = co_await eng.transfers.acquire();
  if (!permit) co_return permit.failure();
  if (counters->cancel.load()) co_return cancelled();
  job->set_phase(Phase::fetching);

  // URLs that may not be asked (another scheme; plain http without a digest to check) are not
  // even probed.
  std::vector<std::string> usable;
  std::optional<base::Err> first_refusal;
  for (const auto& u : candidates) {
    if (auto refused = refuse_source(u, ctx.checksummed)) {
      if (!first_refusal) first_refusal = std::move(*refused);
    } else {
      usable.push_back(u);
    }
  }
  if (usable.empty() && first_refusal) co_return *first_refusal;
  auto resolving = resolve_source_url(eng.runtime, eng.http, usable, kSourceProbeDeadline, ctx.checksummed);
  const auto resolved = co_await std::move(resolving);
  std::string url;
  if (resolved) {
    url = resolved->url;
  } else if (usable.empty()) {
    co_return base::err(base::ErrCode::not_found, "no download URL");
  } else {
    url = usable.front();
  }
  if (url != candidates.front()) {
    emit_log(eng, "info", job->component, art.file + " not on the Corvantis feed — using its upstream mirror");
  }

  auto target_or = artifact_target_path(env, manifest.platform.channel, art, paths);
  if (!target_or) co_return target_or.failure();
  const Download dl(*target_or);
  const std::string& target = dl.target();
  const std::string parent = std::filesystem::path(target).parent_path().string();
  if (auto s = env.files().create_dirs(parent, 0777); !s) {
    co_return base::err(s.code(), "mkdir " + parent + ": " + s.error());
  }
  auto target_lock = eng.target_locks.with([&](auto& locks) {
    auto& lock = locks[target];
    if (!lock) lock = std::make_shared<base::async::Semaphore>(1);
    return lock;
  });
  auto target_held = co_await target_lock->acquire();
  if (!target_held) co_return target_held.failure();
  auto check = [&files = env.files(), dl, art, counters] {
    return base::Result<base::Result<bool>>(present_and_checked(files, dl, art, *counters));
  };
  auto checked = co_await eng.runtime.blocking(std::move(check));
  if (!checked) co_return base::err(checked.code(), "hash task: " + checked.error());
  if (!*checked) co_return checked->failure();
  if (**checked) {
    const std::uint64_t len = file_length(env, target);
    counters->total = len;
    counters->done = len;
    counters->verified = len;
    co_return FetchedFile{target, true};
  }

  // The HEAD that chose the URL told its length, whether it takes ranges and which version it
  // has; it is not asked again.
  const std::optional<std::uint64_t> probed = resolved ? resolved->length : std::nullopt;
  const std::optional<std::string> version = resolved ? resolved->validator : std::nullopt;
  // The manifest's size is the one the file is checked against; the server's only fills in.
  const std::optional<std::uint64_t> size = art.size ? art.size : probed;
  bool stale = art.size && probed && *art.size != *probed;
  // A .part longer than the file can never be completed by resuming it.
  if (size && file_length(env, dl.part()) > *size) stale = true;
  if (stale) {
    auto drop = [&env, dl] { dl.remove_all(env.files()); };
    co_await on_pool(eng, std::move(drop));
  }
  if (size) counters->total = *size;
  // Segments are pieces of many answers: they are joined only where the version the probe named
  // (sent as If-Range and named again by each answer) or the SHA-256 vouches for them. Without
  // either the file comes as one stream, from byte 0 on every try.
  const bool segmented =
      resolved && size && *size >= kSegmentUnit && resolved->accepts_ranges && (version || ctx.checksummed);

  for (int attempt = 0;;) {
    // A segment of a segmented transfer retries on its own within a try, so only a stream's last
    // try has nothing after it.
    job->last_try = !segmented && attempt == kTransferRetries;
    base::Status moved = base::ok_status();
    if (segmented) {
      auto transfer = download_segmented(ctx, url, target, *size, counters, version);
      moved = co_await std::move(transfer);
    } else {
      auto transfer = download_stream(ctx, url, target, counters, size, version);
      moved = co_await std::move(transfer);
    }
    if (moved) break;
    // A full disk, a refused file or URL, a file of another size: said at once, not retried.
    if (counters->cancel.load() || !worth_retrying(moved.failure())) co_return naming_full_folder(moved.failure(), parent);
    if (++attempt > kTransferRetries) co_return naming_full_folder(moved.failure(), parent);
    const auto pause = kTransferRetryBase * (1 << attempt);
    // The progress shows why the try failed and counts down to the next one.
    job->set_try_pause(TryPause{env.clock()->now() + pause, attempt + 1, kTransferRetries + 1, moved.error()});
    (void)co_await eng.runtime.sleep(pause);
    job->set_try_pause(std::nullopt);
  }

  const std::uint64_t got = file_length(env, dl.part());
  if (size && got != *size) {
    co_return base::err(base::ErrCode::too_large, "size mismatch: got " + std::to_string(got) + " bytes, expected " +
                                                      std::to_string(*size));
  }
  std::optional<std::string> digest;
  if (art.sha256) {
    auto hashing = spawn_hash_task(ctx, dl.part(), counters);
    auto hashed = co_await std::move(hashing);
    if (!hashed) co_return base::err(hashed.code(), "hash task: " + hashed.error());
    if (!*hashed) co_return hashed->failure();
    if (!digest_matches(*art.sha256, hashed->value())) {
      auto drop = [&env, dl] { dl.remove_all(env.files()); };
      co_await on_pool(eng, std::move(drop));
      co_return checksum_mismatch(base::utf8_lossy(std::filesystem::path(target).filename().string()), *art.sha256,
                                  hashed->value());
    }
    digest = hashed->value();
  } else {
    counters->verified = got;
  }

  auto finalize = [&env, dl, digest] { return dl.publish_part(env.files(), digest); };
  auto finalized = co_await eng.runtime.blocking(std::move(finalize));
  if (!finalized) co_return naming_full_folder(finalized.failure(), parent);
  co_return FetchedFile{target, true};
}

}  // namespace

FetchContext fetch_context(Engine& engine) { return FetchContext{engine.runtime, engine.http, engine.env}; }

base::async::Task<base::Result<base::Result<std::string>>> spawn_hash_task(FetchContext ctx, std::string path,
                                                                           std::shared_ptr<ByteCounters> counters) {
  auto hash = [&files = ctx.env.files(), path = std::move(path), counters] {
    counters->verified = 0;
    return base::Result<base::Result<std::string>>(
        hash_file(files, path, HashProgress{&counters->verified, &counters->cancel}));
  };
  auto r = co_await ctx.runtime.blocking(std::move(hash));
  co_return r;
}

base::async::Task<base::Result<FetchedFile>> fetch_artifact(std::shared_ptr<Engine> engine,
                                                            std::shared_ptr<FetchJob> job) {
  switch (job->source.kind) {
    case ArtifactSource::Kind::installed:
    case ArtifactSource::Kind::cached: {
      const std::uint64_t len = file_length(engine->env, job->source.path);
      job->counters->total = len;
      job->counters->done = len;
      const Artifact& art = job->artifact;
      if (job->source.kind == ArtifactSource::Kind::cached && art.sha256 && checked_at_every_use(art.method)) {
        // Run with administrator rights: the cached copy is hashed again, not taken on its .ok.
        auto check = [&files = engine->env.files(), dl = Download(job->source.path), art, counters = job->counters] {
          auto wrong = dl.check(files, art.sha256, true, {&counters->verified, &counters->cancel});
          if (wrong && *wrong) dl.remove_all(files);
          return base::Result<base::Result<std::optional<std::string>>>(std::move(wrong));
        };
        auto checked = co_await engine->runtime.blocking(std::move(check));
        if (!checked) co_return base::err(checked.code(), "hash task: " + checked.error());
        if (!*checked) co_return checked->failure();
        if (const auto& wrong = checked->value()) {
          co_return checksum_mismatch(base::utf8_lossy(std::filesystem::path(job->source.path).filename().string()),
                                      *art.sha256, *wrong);
        }
      }
      co_return FetchedFile{job->source.path, job->source.kind == ArtifactSource::Kind::cached};
    }
    case ArtifactSource::Kind::bundled: {
      job->set_phase(Phase::unpacking);
      const Manifest manifest = manifest_snapshot(*engine);
      const Paths paths = paths_snapshot(*engine);
      auto copying = copy_out_bundled(*engine, *job, manifest, paths);
      auto copied = co_await std::move(copying);
      // The copy goes into the installer's cache.
      if (!copied) co_return naming_full_folder(copied.failure(), paths.cache);
      co_return copied;
    }
    case ArtifactSource::Kind::remote:
      break;
  }
  auto fetching = fetch_remote(engine, job);
  auto fetched = co_await std::move(fetching);
  co_return fetched;
}

base::async::Task<void> fetch_task(std::shared_ptr<Engine> engine, std::shared_ptr<FetchJob> job, bool counted) {
  base::Result<FetchedFile> outcome = base::err("fetch task ended early");
  try {
    auto fetching = fetch_artifact(engine, job);
    outcome = co_await std::move(fetching);
  } catch (const std::exception& e) {
    outcome = base::err(std::string("task failed: ") + e.what());
  }
  if (counted) end_foreground_transfer(*engine);
  if (!outcome) outcome = base::err(outcome.code(), job->artifact.file + ": " + outcome.error());
  job->result.set(std::optional<FetchOutcome>(std::move(outcome)));
}

}  // namespace installer
