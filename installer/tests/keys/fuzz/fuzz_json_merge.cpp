// A user's settings file (anything a user or another program left) and a manifest's patch: read
// by the installer's strict reader, merged, and written in the pretty form, which reads back as
// the merged value. Input: the file's text, a NUL byte, the patch's text.
#include <cmath>
#include <cstdint>
#include <string_view>

#include "base/json/reader.h"
#include "installer/src/keys/json_files.h"

namespace {

// A number the reader took as infinite is written as null, by the writers' rule.
bool all_finite(const nlohmann::json& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (!v.is_structured()) return true;
  for (const auto& child : v) {
    if (!all_finite(child)) return false;
  }
  return true;
}

bool read_json(std::string_view text, nlohmann::json& out) {
  base::json::Reader reader(text);
  return reader.read_value(out) && reader.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nul = input.find('\0');
  if (nul == std::string_view::npos) return 0;
  nlohmann::json target, patch;
  if (!read_json(input.substr(0, nul), target) || !read_json(input.substr(nul + 1), patch)) return 0;
  const bool objects = target.is_object() && patch.is_object();
  installer::merge_json(target, patch);
  if (objects) {
    if (!target.is_object()) __builtin_trap();
    for (const auto& [key, value] : patch.items()) {
      if (!target.contains(key)) __builtin_trap();
      if (!value.is_object() && target[key] != value) __builtin_trap();
    }
  }
  const std::string written = installer::pretty_json(target);
  nlohmann::json back;
  if (all_finite(target) && read_json(written, back) && written.find("\xef\xbf\xbd") == std::string::npos &&
      back != target) {
    __builtin_trap();
  }
  return 0;
}
