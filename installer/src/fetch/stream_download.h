#pragma once
// The single-stream transfer: one GET of the whole file into <target>.part, resumed from the
// length of an existing .part with "Range: bytes=<have>-" only when the .part is known to hold
// the version the server has now: its recorded validator (download.h) is sent as If-Range and
// must not differ from the `validator` of a fresh probe; a .part of no known version is resumed
// only for a file with a SHA-256 to check it against. Otherwise the stream starts over. 200
// starts over (recording the answer's validator), 206 appends (when its Content-Range starts
// where the .part ends and it names the .part's version again, or, for a file with a SHA-256,
// names no other one), 416 ends at once when its Content-Range says the file has exactly the
// length held and it names the .part's version again (or, for a file with a SHA-256, names no
// other one; a 416 that does not drops the .part as such a 206 does). A .part beside a resume record was laid out by a segmented transfer and is no
// prefix: both go and the stream starts over. An answer for a file of another length than
// `expected` ends at once with a size mismatch. Progress goes to `done` (and `total` when it was
// unknown and the answer states its length); `cancel` is checked with every piece of the body.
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
// "GET {url}: the file changed on the server", "GET {url}: the answer does not name the version
// of the bytes held" (either way its .part dropped, so the next attempt starts from byte 0),
// "create {part}: {why}", "open {part}: {why}", "read {url}: {why}", "write: {why}",
// "flush: {why}", "cancelled", "size mismatch: ...", "refusing {url}: ..." (a redirect hop).
base::Status download_stream_blocking(const FetchContext& ctx, const std::string& url, const std::string& target,
                                      ByteCounters& counters, std::optional<std::uint64_t> expected = std::nullopt,
                                      const std::optional<std::string>& validator = std::nullopt);

// The same on the blocking pool.
base::async::Task<base::Status> download_stream(FetchContext ctx, std::string url, std::string target,
                                                std::shared_ptr<ByteCounters> counters,
                                                std::optional<std::uint64_t> expected = std::nullopt,
                                                std::optional<std::string> validator = std::nullopt);

}  // namespace installer
