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
// `s` without the leading and trailing bytes for which `blank` holds.
template <class Pred>
constexpr std::string_view trim_if(std::string_view s, Pred blank) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}
// Unicode White_Space trimming of UTF-8 text (also NEL, NBSP, the U+2000 block, ...).
std::string_view trim_unicode(std::string_view s);

// Unsigned decimal with an optional leading "+", digits only, no overflow.
std::optional<std::uint64_t> parse_u64_decimal(std::string_view s);
// The same in hex (digits of either case).
std::optional<std::uint64_t> parse_u64_hex(std::string_view s);

// The value of one hex digit of either case, or -1.
constexpr int hex_digit_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Equal bytes; the comparison of equal-length strings takes the same time wherever they differ
// (for tokens and keys).
bool tokens_equal(std::string_view a, std::string_view b);

// Lower-case hex of bytes, two digits per byte.
std::string hex_lower(std::string_view bytes);

// Text for HTML content or an attribute value: "&", double quote, "<" and ">" escaped (each
// byte once, so an escape already in the text is escaped again); nothing else changes.
std::string html_escape(std::string_view text);

// Bytes from outside shown in one log or terminal line: visible ASCII and spaces as they are,
// every other byte (control bytes, DEL, anything outside ASCII) as "\xNN" with upper-case hex;
// past the first `max` bytes the rest is left out and "…" marks the cut.
std::string printable_ascii(std::string_view s, std::size_t max);

}  // namespace base
