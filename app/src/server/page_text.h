#pragma once
// Text helpers of the page server: attribute escaping, the meta placeholder and the
// static file paths (percent-decoding and the mapping below the web root).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/server.h"

namespace app {

inline constexpr std::string_view kPageMetaPlaceholder = "<!--QB_MAC_META-->";

// For an HTML attribute value: & " < > become &amp; &quot; &lt; &gt; (the single quote stays).
std::string html_escape(std::string_view text);

// `html` with the first "<!--QB_MAC_META-->" replaced by `block`; unchanged without one.
std::string inject_page_meta(std::string_view html, std::string_view block);

// Every "%XX" (hex, either case) as one byte; nothing when a "%" is not followed by two hex
// digits. Other bytes, "+" included, stay as they are.
std::optional<std::string> percent_decode(std::string_view s);

// A static file path resolved under the web root.
struct PageFile {
  std::filesystem::path path;
  std::string name;        // the final component
  bool top_level = false;  // directly in the web root
};
// Decodes `path` and maps it below `web_root`: leading "/" removed ("index.html" when nothing is
// left), empty and "." components skipped. Nothing for a bad escape, a decoded path that is not
// UTF-8 or holds a NUL byte, a ".." component or one beginning with "._". Does not look at the
// file system.
std::optional<PageFile> map_page_path(const std::filesystem::path& web_root, std::string_view path);

}  // namespace app
