#pragma once
// The single-stream transfer: one GET of the whole file into <target>.part, resumed from the
// length of an existing .part with "Range: bytes=<have>-". 200 starts over, 206 appends (when its
// Content-Range starts where the .part ends), 416 ends at once when its Content-Range says the
// file has exactly the length held. A .part beside a resume record was laid out by a segmented
// transfer and is no prefix: both go and the stream starts over. An answer for a file of another
// length than `expected` ends at once with a size mismatch. Progress goes to `done` (and `total`
// when it was unknown and the answer states its length); `cancel` is checked with every piece of
// the body.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/async/task.h"
#include "base/result.h"
#include "installer/src/engine/engine.h"
#include "installer/src/fetch/fetch_context.h"

namespace installer {

// Blocks for the whole transfer. Failures: "GET {url}: {why}", "GET {url}: HTTP {status}",
// "create {part}: {why}", "open {part}: {why}", "read {url}: {why}", "write: {why}",
// "flush: {why}", "cancelled", "size mismatch: ...", "refusing {url}: ..." (a redirect hop).
base::Status download_stream_blocking(const FetchContext& ctx, const std::string& url, const std::string& target,
                                      ByteCounters& counters, std::optional<std::uint64_t> expected = std::nullopt);

// The same on the blocking pool.
base::async::Task<base::Status> download_stream(FetchContext ctx, std::string url, std::string target,
                                                std::shared_ptr<ByteCounters> counters,
                                                std::optional<std::uint64_t> expected = std::nullopt);

}  // namespace installer
