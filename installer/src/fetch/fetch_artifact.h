#pragma once
// The fetch of one job's artifact: a file already at its destination (installed) or already
// downloaded and verified (cached) is reported at once; a carried one (bundled) is copied out of
// the payload; a remote one waits for its turn (background jobs until the foreground downloads
// have ended once), holds one of the engine's two transfer permits for the whole fetch, picks a
// source by HEAD probes (the feed, then the mirrors), transfers as one stream or (when the probe
// named a version or a SHA-256 will check the file) in segments with up to 5 retries (800 ms to
// 12.8 s apart), checks the size and SHA-256 (a mismatch removes every partial file, so the next
// try starts from byte 0 and nothing of two versions is ever placed), writes the .ok
// sidecar and renames the .part into place (download.h keeps that order safe against a kill).
// Every artifact with a SHA-256 is checked once before it is handed on, whatever its source.
#include <chrono>
#include <memory>
#include <string_view>

#include "base/async/task.h"
#include "base/result.h"
#include "installer/src/engine/engine.h"
#include "installer/src/fetch/fetch_context.h"
#include "installer/src/paths/source_rules.h"

namespace installer {

inline constexpr std::chrono::seconds kSourceProbeDeadline{8};  // per candidate URL
inline constexpr int kTransferRetries = 5;
inline constexpr std::chrono::milliseconds kTransferRetryBase{400};

FetchContext fetch_context(Engine& engine);

// The SHA-256 of `path` on the blocking pool, `verified` counting up from 0. The outer result
// is the pool's own failure, the inner one the hashing's.
base::async::Task<base::Result<base::Result<std::string>>> spawn_hash_task(FetchContext ctx, std::string path,
                                                                           std::shared_ptr<ByteCounters> counters);

// The file to install, or the failure message (without the artifact's name in front).
base::async::Task<base::Result<FetchedFile>> fetch_artifact(std::shared_ptr<Engine> engine,
                                                            std::shared_ptr<FetchJob> job);

// The task of one started job: fetch_artifact, then (for a counted foreground job) the end of
// its foreground transfer, then the outcome into the job's result channel, a failure as
// "<file>: <message>". Never fails itself.
base::async::Task<void> fetch_task(std::shared_ptr<Engine> engine, std::shared_ptr<FetchJob> job, bool counted);

}  // namespace installer
