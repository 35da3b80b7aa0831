/*
 * Maps a file name to a content type by looking up its extension in a constant table, and strips
 * parameters from such a type. The lookup reduces a path to its last component, takes what follows
 * the last dot and compares it without regard to ASCII case. Nothing is allocated:
 * `content_type_for` returns views of string literals, while `media_type_essence` returns a view
 * into its argument and is valid only as long as that text.
 */
#include "base/text/media_type.h"

#include <array>
#include <utility>

#include "base/text/strings.h"

namespace base {

std::string_view content_type_for(std::string_view file_name) {
  // The array size must equal the number of rows. A larger size would leave empty pairs at the
  // end, and the empty extension of "x." would match one of them and return an empty type.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 27> kTypes{{
      {"js", "text/javascript; charset=utf-8"},     {"mjs", "text/javascript; charset=utf-8"},
      {"md", "text/plain; charset=utf-8"},          {"txt", "text/plain; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},          {"html", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},           {"map", "application/json; charset=utf-8"},
      {"json", "application/json; charset=utf-8"},  {"jsonl", "application/x-ndjson; charset=utf-8"},
      {"ndjson", "application/x-ndjson; charset=utf-8"}, {"wasm", "application/wasm"},
      {"svg", "image/svg+xml"},                     {"png", "image/png"},
      {"gif", "image/gif"},                         {"webp", "image/webp"},
      {"jpg", "image/jpeg"},                        {"jpeg", "image/jpeg"},
      {"ico", "image/x-icon"},                      {"ttf", "font/ttf"},
      {"otf", "font/otf"},                          {"woff", "font/woff"},
      {"woff2", "font/woff2"},                      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},                         {"mp4", "video/mp4"},
      {"zip", "application/zip"},
  }};
  constexpr std::string_view kUnknown = "application/octet-stream";
  // The directory goes first, or the dot in "/v1.2/readme" would yield the extension "2/readme".
  if (const auto slash = file_name.rfind('/'); slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  const std::size_t dot = file_name.rfind('.');
  // No extension: no dot, or the only dot starts the name (".htaccess").
  if (dot == std::string_view::npos || dot == 0) return kUnknown;
  // Only the last dot counts: "a.js.map" is looked up as "map".
  const std::string_view ext = file_name.substr(dot + 1);
  for (const auto& [e, type] : kTypes) {
    if (iequals_ascii(e, ext)) return type;
  }
  return kUnknown;
}

std::string_view media_type_essence(std::string_view content_type) {
  // Without a ";" `find` gives `npos`, and `substr` then returns the whole text.
  return content_type.substr(0, content_type.find(';'));
}

}  // namespace base
