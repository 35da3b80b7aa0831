#include "installer/src/fetch/fetch_artifact.h"

#include <filesystem>

#include "base/text/strings.h"
#include "base/text/url.h"
#include "base/text/utf8.h"
#include "installer/src/fetch/file_hash.h"
#include "installer/src/fetch/seg_state.h"
#include "installer/src/fetch/segmented_download.h"
#include "installer/src/paths/source_url.h"
#include "installer/src/fetch/stream_download.h"
#include "installer/src/payload/partial_files.h"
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

base::async::Task<base::Result<FetchedFile>> fetch_remote(std::shared_ptr<Engine> engine,
                                                          std::shared_ptr<FetchJob> job) {
  Engine& eng = *engine;
  platform::Env& env = eng.env;
  const Artifact& art = job->artifact;
  const std::shared_ptr<ByteCounters> counters = job->counters;
  const std::vector<std::string>& candidates = job->source.urls;
  const FetchContext ctx = fetch_context(eng);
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

  // Without a digest to check, nothing that travels unprotected is even asked.
  std::vector<std::string> usable = candidates;
  if (!art.sha256) std::erase_if(usable, [](const std::string& u) { return needs_checksum(u); });
  if (usable.empty() && !candidates.empty()) {
    co_return base::err(base::ErrCode::permission, "refusing " + candidates.front() +
                                                       ": a download over plain http needs a sha256 in the manifest");
  }
  auto resolving = resolve_source_url(eng.runtime, eng.http, usable, kSourceProbeDeadline);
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
  const std::string target = *target_or;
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
  if (artifact_present(env, target, art.size, art.sha256)) {
    const std::uint64_t len = file_length(env, target);
    counters->total = len;
    counters->done = len;
    counters->verified = len;
    co_return FetchedFile{target, true};
  }

  auto probe = [http = eng.http, url] { return head_probe(*http, url); };
  const auto head = co_await eng.runtime.blocking(std::move(probe));
  const std::optional<std::uint64_t> probed = head ? head->length : std::nullopt;
  // The manifest's size is the one the file is checked against; the server's only fills in.
  const std::optional<std::uint64_t> size = art.size ? art.size : probed;
  const std::string part = part_path(target);
  bool stale = art.size && probed && *art.size != *probed;
  // A .part longer than the file can never be completed by resuming it.
  if (size && file_length(env, part) > *size) stale = true;
  if (stale) {
    auto drop = [&env, target] { remove_partials(env, target); };
    co_await on_pool(eng, std::move(drop));
  }
  if (size) counters->total = *size;
  const bool segmented = head && size && *size >= kSegmentUnit && head->accepts_ranges;

  for (int attempt = 0;;) {
    base::Status moved = base::ok_status();
    if (segmented) {
      auto transfer = download_segmented(ctx, url, target, *size, counters);
      moved = co_await std::move(transfer);
    } else {
      auto transfer = download_stream(ctx, url, target, counters);
      moved = co_await std::move(transfer);
    }
    if (moved) break;
    if (counters->cancel.load()) co_return moved.failure();
    if (++attempt > kTransferRetries) co_return moved.failure();
    (void)co_await eng.runtime.sleep(kTransferRetryBase * (1 << attempt));
  }

  const std::uint64_t got = file_length(env, part);
  if (size && got != *size) {
    co_return base::err(base::ErrCode::invalid, "size mismatch: got " + std::to_string(got) + " bytes, expected " +
                                                    std::to_string(*size));
  }
  if (art.sha256) {
    counters->verified = 0;
    auto hashing = spawn_hash_task(ctx, part, counters);
    auto hashed = co_await std::move(hashing);
    if (!hashed) co_return base::err(hashed.code(), "hash task: " + hashed.error());
    if (!*hashed) co_return hashed->failure();
    const std::string& digest = hashed->value();
    const std::string_view expected = base::trim_unicode(*art.sha256);
    if (expected.size() != digest.size() || !base::iequals_ascii(expected, digest)) {
      auto drop = [&env, target] { remove_partials(env, target); };
      co_await on_pool(eng, std::move(drop));
      co_return base::err(base::ErrCode::invalid, "checksum mismatch for " +
                                                      base::utf8_lossy(std::filesystem::path(target).filename().string()) +
                                                      " (expected " + *art.sha256 + ", got " + digest + ")");
    }
    if (auto ok = env.files().open_writable(ok_sidecar_path(target), base::WriteMode::truncate, 0666)) {
      (void)(*ok)->append(digest);
      (void)(*ok)->close();
    }
  } else {
    counters->verified = got;
  }

  auto finalize = [&env, target, part]() -> base::Status {
    base::FileOps& files = env.files();
    // A later run trusts a file of the right length with its sidecar: its bytes go to disk
    // before its name does.
    auto f = files.open_writable(part, base::WriteMode::existing, 0666);
    if (!f) return base::err(f.code(), "finalize " + target + ": " + f.error());
    if (auto s = (*f)->sync(); !s) return base::err(s.code(), "finalize " + target + ": " + s.error());
    (void)(*f)->close();
    (void)files.remove(part_state_path(target));
    (void)files.remove(target);
    if (auto s = files.rename(part, target); !s) return base::err(s.code(), "finalize " + target + ": " + s.error());
    (void)files.sync_dir(std::filesystem::path(target).parent_path());
    return base::ok_status();
  };
  auto finalized = co_await eng.runtime.blocking(std::move(finalize));
  if (!finalized) co_return finalized.failure();
  co_return FetchedFile{target, true};
}

}  // namespace

FetchContext fetch_context(Engine& engine) { return FetchContext{engine.runtime, engine.http, engine.env}; }

bool needs_checksum(std::string_view url) {
  const auto parts = base::parse_url(url);
  if (!parts || parts->scheme != "http") return false;
  // Text that other URL readers may split differently is never taken for loopback.
  const bool plain = url.find('\\') == std::string_view::npos && url.find('@') == std::string_view::npos;
  return !(plain && parts->host && base::is_loopback_host(*parts->host));
}

base::async::Task<base::Result<FetchedFile>> fetch_artifact(std::shared_ptr<Engine> engine,
                                                            std::shared_ptr<FetchJob> job) {
  switch (job->source.kind) {
    case ArtifactSource::Kind::installed:
    case ArtifactSource::Kind::cached: {
      const std::uint64_t len = file_length(engine->env, job->source.path);
      job->counters->total = len;
      job->counters->done = len;
      co_return FetchedFile{job->source.path, job->source.kind == ArtifactSource::Kind::cached};
    }
    case ArtifactSource::Kind::bundled: {
      job->set_phase(Phase::unpacking);
      const Manifest manifest = manifest_snapshot(*engine);
      const Paths paths = paths_snapshot(*engine);
      auto copying = copy_out_bundled(*engine, *job, manifest, paths);
      auto copied = co_await std::move(copying);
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
