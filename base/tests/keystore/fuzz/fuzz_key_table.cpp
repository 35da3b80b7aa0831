// keys.json as whoever last wrote it left it: read as a table or refused (its keys are then never
// dropped by a writer), and a table written back reads back the same.
#include <cstdint>
#include <string_view>

#include "base/keystore/key_table.h"
#include "base/text/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto table = base::keystore::parse_key_table(text);
  if (!table) return 0;
  for (const auto& [id, envelope] : *table) {
    if (!base::is_valid_utf8(id) || !base::is_valid_utf8(envelope)) return 0;
  }
  const auto again = base::keystore::parse_key_table(base::keystore::serialize_key_table(*table));
  if (!again || *again != *table) __builtin_trap();
  return 0;
}
