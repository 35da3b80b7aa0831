#pragma once
// Artifacts the installer carries: an entry of the payload overlay is copied out of the
// installer's own executable into <cache>/<channel>/unpacked/<file>, 4 MiB at a time, through
// the side file <destination>.unpacking (a Download, paths/download.h); a file of the payload
// folder is used where it lies, but never through a link that leads out of the folder.
// An artifact with a SHA-256 (the manifest's; for an overlay entry, else the payload index's) is
// checked before it is handed on: a copy that fails the check is removed (and, when it was an older
// copy in the cache, made again from the payload). A manifest and an index that give two different
// digests refuse the entry.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/async/task.h"
#include "base/result.h"
#include "installer/src/engine/engine.h"

namespace installer {

inline constexpr std::size_t kUnpackChunk = 4 * 1024 * 1024;

// Copies `len` bytes at `offset` of `exe` to `dest`: folders made (0777), the side file written,
// checked against `sha256` when one is given (the check's digest then vouches for the copy),
// synced and renamed into place. `done` grows with every chunk and `verified` with the check;
// `cancel` is checked before each chunk. A cancel or failure removes the side file and leaves an
// older destination as it was. Blocking: run it on the blocking pool.
base::Status unpack_payload_entry(platform::Env& env, const std::string& exe, const std::string& dest,
                                  std::uint64_t offset, std::uint64_t len, ByteCounters& counters,
                                  const std::optional<std::string>& sha256 = std::nullopt);

// The fetch of a `bundled` artifact: the overlay entry copied out (or an earlier copy of the
// entry's length reused once it is known to be right), or the payload folder's file where it
// lies. "sha256 of {file} differs between the manifest ({}) and the payload index ({})" when the
// two disagree. Sets `total` and `done`; own_copy is true for an unpacked copy. File work runs on the
// engine's blocking pool; the caller keeps `engine` and `job` alive until it ends.
base::async::Task<base::Result<FetchedFile>> copy_out_bundled(Engine& engine, const FetchJob& job,
                                                              const Manifest& manifest, const Paths& paths);

// "checksum mismatch for {name} (expected {as given}, got {digest})".
base::Err checksum_mismatch(std::string_view name, std::string_view expected, std::string_view digest);

}  // namespace installer
