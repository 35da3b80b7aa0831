#pragma once
// UTF-8 helpers for text that comes from outside (headers, files, process output).
#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Length of the well-formed sequence starting at s[i] (1 for ASCII), or 0 when it is ill-formed.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

// Decodes `s`, replacing every ill-formed sequence with U+FFFD (maximal-subpart rule).
std::string utf8_lossy(std::string_view s);

// `s` with every byte that is not part of a well-formed sequence written as "\xNN" (two upper-case
// hex digits), so text from outside can be written where only UTF-8 belongs (the log) and still
// shows what was sent. Well-formed text comes back unchanged.
std::string escape_invalid_utf8(std::string_view s);

// The first `n` characters (code points) of valid UTF-8 `s`; all of it when shorter.
std::string utf8_prefix_chars(std::string_view s, std::size_t n);

// Number of code points in valid UTF-8 `s`.
std::size_t utf8_char_count(std::string_view s);

}  // namespace base
