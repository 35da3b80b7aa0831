/*
 * Reads the stored key and the hotspot switch from untrusted text without throwing: unusable input
 * gives no key, or the switched-off default.
 */
#include "app/src/runtime/state_readers.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/text/strings.h"
#include "base/text/utf8.h"

namespace app {
namespace {

// Explicit ASCII ranges keep the locale out of it; 31 characters are too few, and one dash or
// inner space rejects the whole key.
bool plausible_key(std::string_view key) {
  return key.size() >= 32 && std::all_of(key.begin(), key.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
         });
}

}  // namespace

std::optional<std::string> stored_api_key(std::string_view text) {
  if (!base::is_valid_utf8(text)) return std::nullopt;
  const std::string_view key = base::trim_unicode(text);
  if (!plausible_key(key)) return std::nullopt;
  return std::string(key);
}

HotspotState parse_hotspot_state(std::string_view text) {
  HotspotState out;
  const auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return out;
  // Only a JSON true switches it on; 1 or "true" leaves it off. "updated_at" is read independently
  // of it.
  if (auto it = j.find("enabled"); it != j.end() && it->is_boolean() && it->get<bool>()) out.enabled = true;
  if (auto it = j.find("updated_at"); it != j.end() && it->is_string()) out.updated_at = it->get<std::string>();
  return out;
}

}  // namespace app
