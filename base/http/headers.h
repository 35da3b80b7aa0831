#pragma once
// Looking up headers, and the one check for headers written on someone else's behalf (a relayed
// answer, a forwarded request, a reply's own headers): names and values the wire could not carry
// safely, and the names each caller never passes on. Stateless; any thread.
#include <optional>
#include <span>
#include <string_view>

#include "base/http/server.h"

namespace base::http {

// What the name and value of a header must be.
enum class HeaderValues {
  unchecked,       // not looked at (headers the server's own parser read)
  ascii,           // a token name; a value of tab and 0x20-0x7E (valid_header_value)
  relayable,       // a token name; a value without control bytes, 0x80 and above pass
  relayable_utf8,  // the same, and the value is valid UTF-8
};

struct HeaderRules {
  HeaderValues values = HeaderValues::ascii;
  std::span<const std::string_view> dropped_names = {};     // whole names, lower case
  std::span<const std::string_view> dropped_prefixes = {};  // name beginnings, lower case
};

// Whether a header passes `rules`. Names are compared without regard to ASCII case.
bool header_passes(const HeaderRules& rules, std::string_view name, std::string_view value);

// The value of the first header of that name (any ASCII case); nothing when there is none.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name);

}  // namespace base::http
