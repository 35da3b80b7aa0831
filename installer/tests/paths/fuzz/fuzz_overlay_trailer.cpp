// The end of the installer's own file, which anyone who hands the installer around may have
// changed: the trailer's index length is checked against the file's length, the index read or
// refused, and every entry's range judged against the file without overflowing.
#include <cstdint>
#include <string_view>

#include "installer/src/manifest/overlay_index.h"
#include "installer/src/paths/payload_locations.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  if (size < 16) {
    if (installer::overlay_index_length(file, size)) __builtin_trap();
    return 0;
  }
  const auto len = installer::overlay_index_length(file.substr(size - 16), size);
  if (!len) return 0;
  if (*len < 1 || *len > size - 16 || *len > installer::kOverlayIndexMax) __builtin_trap();
  const auto entries = installer::read_overlay_index(file.substr(size - 16 - *len, *len));
  if (!entries) return 0;
  const auto table = installer::overlay_table(*entries);
  if (table.size() > entries->size()) __builtin_trap();
  std::size_t inside = 0;
  for (const auto& [name, e] : table) {
    if (name != e.name) __builtin_trap();
    // The copy-out reads exactly [offset, offset + len); that range lies in the file or not.
    if (e.offset <= size && e.len <= size - e.offset) ++inside;
  }
  (void)inside;
  return 0;
}
