#pragma once
// The segmented transfer, for files of at least 48 MiB on servers that take byte ranges: the
// .part is laid out at its full length (sparse), 2 to 8 segments each GET their own range into
// their own region with their own handle, and a saver task keeps the resume record
// (<target>.part.json, see seg_state.h) every 1.5 s, so a later attempt or a later run of the
// installer continues where the segments stopped. The record only ever claims bytes that are on
// disk: the .part is synced before each record, and the record is replaced atomically.
// It also keeps the server's validator of the version being fetched (`validator`, from the probe
// of a new plan): each range request sends it as If-Range, each answer must name it again, and a
// record is only taken up again when a fresh probe does not name another version. A record of no
// known version is taken up only for a file with a SHA-256 to check it against; otherwise a new
// plan starts from byte 0. The segments are pieces of many answers: call it only with a
// `validator` or for a file with a SHA-256 (fetch_artifact fetches any other as one stream).
//
// A segment retries on its own (5 times, 600 ms to 9.6 s apart); a 200 answer to a range request
// (the server ignores ranges, or has another version now), or a 206 that names another version or
// (without a SHA-256) none, aborts every segment, drops the partial files and downloads the file
// as one stream instead.
// Segment tasks, the saver and the retry delays run on the run time; each range request on its
// blocking pool.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/async/task.h"
#include "base/result.h"
#include "installer/src/engine/engine.h"
#include "installer/src/fetch/fetch_context.h"

namespace installer {

inline constexpr std::chrono::milliseconds kSegStateSavePeriod{1500};
inline constexpr int kSegmentRetries = 5;

// `size` is the file's known length. Failures: the first failing segment's message ("GET {url}:
// {why}", "GET {url}: HTTP {status}", "open {part}: {why}", "seek: {why}", "read {url}: {why}",
// "write: {why}", "cancelled", "segment task: {why}"), "create {part}: {why}",
// "preallocate {part}: {why}", or the fallback stream's outcome.
base::async::Task<base::Status> download_segmented(FetchContext ctx, std::string url, std::string target,
                                                   std::uint64_t size, std::shared_ptr<ByteCounters> counters,
                                                   std::optional<std::string> validator = std::nullopt);

}  // namespace installer
