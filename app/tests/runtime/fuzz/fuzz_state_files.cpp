// libFuzzer target for the runtime's state files as the next start reads them: `runtime-token`
// (the Runtime API key) and `hotspot.json`. The input is the file's text. Besides "no crash, no
// undefined behaviour, no exception" it checks on every input:
//  - a stored key is only ever the whole text less surrounding white space, 32 or more ASCII
//    letters and digits: a text with anything else in it is never taken as the key;
//  - the key the app mints (48 hex digits), with or without a line break after it, reads back;
//  - the hotspot is on only when the text is a JSON object whose "enabled" is true;
//  - the file the app writes (enabled, "hotspot", updated_at) reads back as written.
// Build and run: see CMakeLists.txt in this folder.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/src/runtime/state_readers.h"
#include "base/text/strings.h"
#include "base/text/utf8.h"

namespace {

// A broken property stops the run and names its line.
void check(bool ok, std::source_location at = std::source_location::current()) {
  if (ok) return;
  std::fprintf(stderr, "property broken at %s:%u\n", at.file_name(), static_cast<unsigned>(at.line()));
  std::abort();
}

bool alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

void check_token_file(std::string_view text) {
  if (const auto key = app::stored_api_key(text)) {
    check(key->size() >= 32);
    check(std::all_of(key->begin(), key->end(), alnum));
    check(base::is_valid_utf8(text));
    const std::size_t at = text.find(*key);
    check(at != std::string_view::npos);
    check(base::trim_unicode(text.substr(0, at)).empty());
    check(base::trim_unicode(text.substr(at + key->size())).empty());
  }
  // What load_api_key writes: 24 bytes as lower-case hex.
  const std::string minted = base::hex_lower(text.substr(0, 24));
  if (minted.size() == 48) {
    check(app::stored_api_key(minted) == minted);
    check(app::stored_api_key(minted + "\n") == minted);
  }
}

void check_hotspot_file(std::string_view text) {
  const app::HotspotState state = app::parse_hotspot_state(text);
  if (state.enabled || state.updated_at) {
    const auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    check(!j.is_discarded() && j.is_object());
    if (state.enabled) check(j.at("enabled") == true);
    if (state.updated_at) check(j.at("updated_at") == *state.updated_at);
  }
  // The file as set_hotspot writes it, with the input (when it is UTF-8) as its time stamp.
  if (!base::is_valid_utf8(text)) return;
  for (const bool enabled : {false, true}) {
    const nlohmann::json written = {{"enabled", enabled}, {"object", "hotspot"}, {"updated_at", std::string(text)}};
    const app::HotspotState again = app::parse_hotspot_state(written.dump(2) + "\n");
    check(again.enabled == enabled && again.updated_at == text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_token_file(text);
  check_hotspot_file(text);
  return 0;
}
