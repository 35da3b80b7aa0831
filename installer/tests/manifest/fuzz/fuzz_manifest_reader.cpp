// libFuzzer target for the JSON reader and the manifest readers. Besides "no crash, no hang" it
// checks three properties on every input:
//  - a manifest that reads writes JSON that reads back to a manifest writing the same bytes;
//  - a free value the reader accepts is accepted by nlohmann's parser too, with an equal value;
//  - a failed read reports a position inside the text.
// Build and run: see CMakeLists.txt in this folder.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/reader.h"
#include "installer/src/manifest/manifest_reader.h"
#include "installer/src/manifest/manifest_writer.h"
#include "installer/src/manifest/overlay_index.h"

namespace {

std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

void check_position(const base::json::Reader& r, std::string_view text) {
  const auto& e = r.error();
  if (e.offset > text.size() || e.line < 1 || e.column < 1 || e.message.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto m = installer::parse_manifest(text)) {
    const std::string once = dump(installer::manifest_to_json(*m));
    auto back = installer::parse_manifest(once);
    if (!back || !(*back == *m) || dump(installer::manifest_to_json(*back)) != once) std::abort();
  }

  if (auto entries = installer::read_overlay_index(text)) {
    const auto n = entries->size();
    const auto table = installer::overlay_table(std::move(*entries));
    if (table.size() > n) std::abort();
  }

  base::json::Reader r(text);
  nlohmann::json value;
  if (r.read_value(value) && r.finish()) {
    const auto ref = nlohmann::json::parse(text, nullptr, false);
    if (ref.is_discarded() || ref != value) std::abort();
    const auto copy = installer::to_json_value(value);
    if (dump(copy) != dump(value)) std::abort();
  } else {
    check_position(r, text);
  }

  base::json::Reader s(text);
  if (!(s.skip_value() && s.finish())) check_position(s, text);
  return 0;
}
