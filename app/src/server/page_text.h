#pragma once
// Text helpers of the page server: attribute escaping, the meta placeholder and the
// request-target rules (Host check, path and query, percent-decoding).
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

// True when the first Host header (any case of the name) is exactly "127.0.0.1:<port>" or
// "localhost:<port>".
bool page_host_ok(const base::http::HeaderList& headers, std::uint16_t port);

// The request target split into its path (up to the first "?" or "#") and its query (after the
// first "?", up to the next "#"; nothing when the target has no "?").
struct PageTarget {
  std::string path;
  std::optional<std::string> query;
};
PageTarget split_page_target(std::string_view target);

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
