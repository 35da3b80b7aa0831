/*
 * Asks the WebKitGTK library in use at run time for its version and its feature switches, and
 * hands both back as C++ strings that don't depend on the library's own data.
 */
#include "platform/shell/gtk/webkit_facts.h"

#include <webkit2/webkit2.h>

#include <fmt/format.h>

namespace platform::shell::gtk {

std::string webkit_version() {
  return fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                     webkit_get_micro_version());
}

std::vector<std::string> webkit_feature_keys() {
  std::vector<std::string> keys;
  WebKitFeatureList* list = webkit_settings_get_all_features();
  if (!list) return keys;
  const gsize n = webkit_feature_list_get_length(list);
  keys.reserve(n);
  for (gsize i = 0; i < n; ++i) {
    const char* id = webkit_feature_get_identifier(webkit_feature_list_get(list, i));
    if (id) keys.emplace_back(id);
  }
  // The keys were copied above, so the list this function owns can go.
  webkit_feature_list_unref(list);
  return keys;
}

}  // namespace platform::shell::gtk
