/*
 * Feeds a file through SHA-256 chunk by chunk, adding to the shared counters as it goes, and
 * offers the same loop as a coroutine that leaves the blocking reads to the pool.
 */
#include "installer/src/fetch/file_hash.h"

#include <vector>

#include "base/crypto/sha256.h"

namespace installer {

base::Result<std::string> sha256_file(platform::Env& env, const std::string& path, ByteCounters& counters) {
  auto in = env.files().open_readable(path);
  if (!in) return base::err(in.code(), "open " + path + ": " + in.error());
  if (counters.cancel.load()) return base::err(base::ErrCode::cancelled, "cancelled");
  std::vector<char> buf(kHashChunk);
  base::crypto::Sha256 hash;
  for (;;) {
    auto n = (*in)->read(buf.data(), buf.size());
    if (!n) return base::err(n.code(), "read: " + n.error());
    // A read of zero bytes is the end of the file, so an empty file yields the digest of no bytes.
    if (*n == 0) break;
    hash.update(std::string_view(buf.data(), *n));
    // Added to, never reset here: the count continues from whatever the caller left in it.
    counters.verified += *n;
    if (counters.cancel.load()) return base::err(base::ErrCode::cancelled, "cancelled");
  }
  return hash.finish_hex();
}

base::async::Task<base::Result<base::Result<std::string>>> spawn_hash_task(FetchContext ctx, std::string path,
                                                                           std::shared_ptr<ByteCounters> counters) {
  auto hash = [&env = ctx.env, path = std::move(path), counters] {
    return base::Result<base::Result<std::string>>(sha256_file(env, path, *counters));
  };
  auto r = co_await ctx.runtime.blocking(std::move(hash));
  co_return r;
}

}  // namespace installer
