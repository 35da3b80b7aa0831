#pragma once
// Where the artifacts an installer build carries are: appended to its own executable as a
// payload overlay, or as plain files in a payload folder beside it. Decided once at start-up.
//
// Overlay trailer, at the very end of the executable (S = its size):
//   [S-16-L, S-16)  the index: JSON array of OverlayEntry (name, offset, len, sha256)
//   [S-16,   S-8)   L, unsigned 64-bit little-endian, 1 <= L <= 16 MiB
//   [S-8,    S)     the magic "CRVNSPLD"
// A file without the magic at its end carries no overlay, and the payload folders are searched.
// A file with the magic whose overlay cannot be read (the length out of range, an index that is
// not a list of entries, an entry outside the file) is damaged: the folders are searched as well,
// and the damage is kept to be told (damaged_installer_text).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "installer/src/manifest/overlay_index.h"
#include "platform/env/env.h"

namespace installer {

inline constexpr std::string_view kOverlayMagic = "CRVNSPLD";
inline constexpr std::uint64_t kOverlayIndexMax = 16u * 1024 * 1024;

struct PayloadLocations {
  struct Overlay {
    std::string exe;        // the executable that carries the files
    PayloadOverlay table;   // by name; of entries sharing a name the last one wins
  };
  struct Folder {
    std::string path;  // need not exist
  };
  std::variant<Overlay, Folder> where;
  // Why the overlay this executable's trailer announces cannot be read; nothing when it has no
  // trailer or a sound one.
  std::optional<std::string> damaged = std::nullopt;

  const Overlay* overlay() const { return std::get_if<Overlay>(&where); }
  const Folder* folder() const { return std::get_if<Folder>(&where); }
};

// The index length L that the last 16 bytes of a file of `file_size` bytes name: the magic in
// place and 1 <= L <= 16 MiB with the index inside the file; nothing otherwise.
std::optional<std::uint64_t> overlay_index_length(std::string_view trailer, std::uint64_t file_size);

// What the end of the file at `exe` holds: an overlay (its trailer is sound), or nothing with
// `damaged` saying why the overlay its trailer announces cannot be read, or nothing at all (no
// trailer, or a file that cannot be read).
struct OverlayRead {
  std::optional<PayloadLocations::Overlay> overlay;
  std::optional<std::string> damaged;
};
OverlayRead read_payload_overlay(platform::Env& env, const std::string& exe);

// "the installer file is damaged (<why>); download it again".
std::string damaged_installer_text(std::string_view why);

// The payload folders tried, in order, for the executable's folder `exe_dir` (empty when
// unknown) and the installer's display name.
std::vector<std::string> payload_folder_candidates(platform::Env& env, const std::string& exe_dir,
                                                   std::string_view installer_name);

// The running executable's overlay, else the first payload folder that exists (canonical), else
// the first candidate as written; a damaged overlay is kept in `damaged`. Reads the file system;
// call once at start-up.
PayloadLocations locate_payload(platform::Env& env, std::string_view installer_name);

// The executable's path for the overlay form, the folder's for the folder form.
std::string payload_text(const PayloadLocations& payload);

// The size of the carried file named exactly `file`, or nothing when it is not carried. In the
// folder form a name that could leave the folder is never carried.
std::optional<std::uint64_t> find_bundled_payload(platform::Env& env, const PayloadLocations& payload,
                                                  std::string_view file);

}  // namespace installer
