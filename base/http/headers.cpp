/*
 * Judges one header at a time against a caller's rules, syntax first and then the drop lists, and
 * finds values by a linear scan.
 */
#include "base/http/headers.h"

#include "base/text/strings.h"
#include "base/text/utf8.h"

namespace base::http {

bool header_passes(const HeaderRules& rules, std::string_view name, std::string_view value) {
  switch (rules.values) {
    // Skips only the syntax checks; the drop lists below still apply.
    case HeaderValues::unchecked:
      break;
    case HeaderValues::ascii:
      if (!valid_header_name(name) || !valid_header_value(value)) return false;
      break;
    case HeaderValues::relayable:
      if (!valid_header_name(name) || !relayable_header_value(value)) return false;
      break;
    case HeaderValues::relayable_utf8:
      // A lone 0xFF byte gets through relayable but fails here, as it is not valid UTF-8.
      if (!valid_header_name(name) || !relayable_header_value(value) || !is_valid_utf8(value)) return false;
      break;
  }
  for (const std::string_view dropped : rules.dropped_names) {
    if (iequals_ascii(name, dropped)) return false;
  }
  // A prefix "x-a" drops "X-Abc" as well as "X-A" itself.
  for (const std::string_view prefix : rules.dropped_prefixes) {
    if (starts_with_ascii_ci(name, prefix)) return false;
  }
  return true;
}

std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& h : headers) {
    // The view borrows the header's own characters, so it must not outlive them. An empty value
    // still comes back as a present, empty view, unlike a missing header.
    if (iequals_ascii(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

}  // namespace base::http
