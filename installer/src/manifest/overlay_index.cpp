/*
 * Reads the index bytes into a vector of entries through a field table, which overlay_table then
 * consumes to build the lookup by name.
 */
#include "installer/src/manifest/overlay_index.h"

namespace installer {
namespace {

using base::json::field;
using base::json::kRequired;

// An entry without a name, offset or length is refused, while `sha256` may be left out and then
// stays empty.
constexpr base::json::RecordTable<OverlayEntry, 4> kOverlayEntry{
    "struct OverlayEntry",
    {{
        field<&OverlayEntry::name>("name", kRequired),
        field<&OverlayEntry::offset>("offset", kRequired),
        field<&OverlayEntry::len>("len", kRequired),
        field<&OverlayEntry::sha256>("sha256"),
    }}};

}  // namespace

bool read_into(base::json::Reader& r, OverlayEntry& out) { return base::json::read_record(r, kOverlayEntry, out); }

base::Result<std::vector<OverlayEntry>> read_overlay_index(std::string_view bytes) {
  return base::json::read_document<std::vector<OverlayEntry>>(bytes);
}

PayloadOverlay overlay_table(std::vector<OverlayEntry> entries) {
  PayloadOverlay table;
  table.reserve(entries.size());
  for (auto& e : entries) {
    // The key is a separate copy because the entry moved in beside it keeps its own name.
    std::string name = e.name;
    table.insert_or_assign(std::move(name), std::move(e));
  }
  return table;
}

}  // namespace installer
