#pragma once
// The content type of a file by its name, from one table that every server and web view of both
// programs answers from.
#include <string_view>

namespace base {

// The content type for the extension of a file name or path (after the last "." of the final
// component, not a leading one; ASCII case-insensitive), as a page server sends it: UTF-8 text
// carries "; charset=utf-8" ("text/html; charset=utf-8", "application/json; charset=utf-8").
// "application/octet-stream" for unknown extensions and names without one.
std::string_view content_type_for(std::string_view file_name);

// A content type without its parameters: "text/html" for "text/html; charset=utf-8".
std::string_view media_type_essence(std::string_view content_type);

}  // namespace base
