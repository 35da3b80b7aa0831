#pragma once
// Small ASCII text helpers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
bool starts_with_ascii_ci(std::string_view s, std::string_view prefix);

// ASCII white space: space, tab, LF, VT, FF, CR.
bool is_ascii_space(char c);
std::string_view trim_ascii(std::string_view s);
// Unicode White_Space trimming of UTF-8 text (also NEL, NBSP, the U+2000 block, ...).
std::string_view trim_unicode(std::string_view s);

// Unsigned decimal with an optional leading "+", digits only, no overflow.
std::optional<std::uint64_t> parse_u64_decimal(std::string_view s);

// Lower-case hex of bytes, two digits per byte.
std::string hex_lower(std::string_view bytes);

}  // namespace base
