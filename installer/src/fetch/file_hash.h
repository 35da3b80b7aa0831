#pragma once
// SHA-256 of a downloaded file, read 4 MiB at a time into one reused buffer on the blocking pool;
// `verified` grows with every chunk and `cancel` is checked before the first and after each.
#include <memory>
#include <string>

#include "base/async/task.h"
#include "base/result.h"
#include "installer/src/engine/engine.h"
#include "installer/src/fetch/fetch_context.h"

namespace installer {

inline constexpr std::size_t kHashChunk = 4 * 1024 * 1024;

// 64 lower-case hex digits. Failures: "open {path}: {why}", "read: {why}", "cancelled". Blocking.
base::Result<std::string> sha256_file(platform::Env& env, const std::string& path, ByteCounters& counters);

// sha256_file on the blocking pool. The outer result is the task's own failure (the pool
// stopped, the waiting task was cancelled), the inner one the hashing's.
base::async::Task<base::Result<base::Result<std::string>>> spawn_hash_task(FetchContext ctx, std::string path,
                                                                           std::shared_ptr<ByteCounters> counters);

}  // namespace installer
