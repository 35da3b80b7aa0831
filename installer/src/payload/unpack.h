#pragma once
// Artifacts the installer carries: an entry of the payload overlay is copied out of the
// installer's own executable into <cache>/<channel>/unpacked/<file>, 4 MiB at a time, through
// the side file <destination>.unpacking; a file of the payload folder is used where it lies.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/async/task.h"
#include "base/result.h"
#include "installer/src/engine/engine.h"

namespace installer {

inline constexpr std::size_t kUnpackChunk = 4 * 1024 * 1024;

// The side file an entry is copied through: the destination's full name with ".unpacking"
// appended, so two artifacts that differ only in their extension never share one.
std::string unpacking_path(std::string_view dest);

// Copies `len` bytes at `offset` of `exe` to `dest`: folders made (0777), the side file created
// or emptied (0666), written and synced, the old destination removed, the side file renamed into
// place. `done` grows with every chunk; `cancel` is checked before each one. A cancel or failure
// removes the side file and leaves an older destination as it was. Blocking: run it on the
// blocking pool.
base::Status unpack_payload_entry(platform::Env& env, const std::string& exe, const std::string& dest,
                                  std::uint64_t offset, std::uint64_t len, ByteCounters& counters);

// The fetch of a `bundled` artifact: the overlay entry copied out (or reused when the
// destination already has the entry's length), or the payload folder's file where it lies.
// Sets `total` and `done`; own_copy is true for an unpacked copy. The copy runs on the engine's
// blocking pool; the caller keeps `engine` and `job` alive until it ends.
base::async::Task<base::Result<FetchedFile>> copy_out_bundled(Engine& engine, const FetchJob& job,
                                                              const Manifest& manifest, const Paths& paths);

}  // namespace installer
