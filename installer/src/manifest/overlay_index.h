#pragma once
// The index of the payload overlay: the files an installer executable carries appended to itself.
// The locator cuts the index bytes out of the executable; this reads them and makes the lookup
// table. Offsets and lengths are taken as written; the unpacking step checks them against the file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json/record.h"
#include "base/result.h"

namespace installer {

struct OverlayEntry {
  // Matched byte for byte against an artifact's `file`.
  std::string name;
  // Position of the first byte in the executable, and the number of bytes.
  std::uint64_t offset = 0;
  std::uint64_t len = 0;
  std::optional<std::string> sha256;
  bool operator==(const OverlayEntry&) const = default;
};

// Carried files by name; built once, then only read.
using PayloadOverlay = std::unordered_map<std::string, OverlayEntry>;

// A JSON array of entries (object or array form each), in array order; the first failure fails the
// whole index, with the reader's message, line and column.
base::Result<std::vector<OverlayEntry>> read_overlay_index(std::string_view bytes);

// The table by name; of entries sharing a name the last one wins.
PayloadOverlay overlay_table(std::vector<OverlayEntry> entries);

bool read_into(base::json::Reader& r, OverlayEntry& out);

}  // namespace installer
