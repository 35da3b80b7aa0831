/*
 * Byte-wise helpers for case folding, trimming, number parsing, comparison and escaping. Letter
 * case and character classes are decided by explicit ASCII ranges, so the results do not depend on
 * the process locale. The trimming functions return views into the caller's text, which must
 * outlive them; the converting ones build new strings. The two number parsers share one routine
 * that differs only in radix.
 */
#include "base/text/strings.h"

#include <openssl/crypto.h>

namespace base {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Folds byte by byte without allocating. Bytes outside A-Z are compared as they are, so accented
// letters in UTF-8 match only in the same case.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool starts_with_ascii_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals_ascii(s.substr(0, prefix.size()), prefix);
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim_ascii(std::string_view s) { return trim_if(s, is_ascii_space); }

namespace {
// Byte length of a Unicode white-space character at the start (or 0).
std::size_t ws_prefix(std::string_view s) {
  if (s.empty()) return 0;
  // `char` may be signed, and then a byte such as 0xC2 would be negative and never equal the
  // constants below.
  const auto u = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (is_ascii_space(s[0])) return 1;
  // C2 85 is U+0085 and C2 A0 is U+00A0.
  if (s.size() >= 2 && u(0) == 0xC2 && (u(1) == 0x85 || u(1) == 0xA0)) return 2;
  if (s.size() >= 3 && u(0) == 0xE1 && u(1) == 0x9A && u(2) == 0x80) return 3;  // U+1680
  if (s.size() >= 3 && u(0) == 0xE2 && u(1) == 0x80 &&
      (u(2) <= 0x8A || u(2) == 0xA8 || u(2) == 0xA9 || u(2) == 0xAF))
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  if (s.size() >= 3 && u(0) == 0xE2 && u(1) == 0x81 && u(2) == 0x9F) return 3;  // U+205F
  if (s.size() >= 3 && u(0) == 0xE3 && u(1) == 0x80 && u(2) == 0x80) return 3;  // U+3000
  return 0;
}
// Finds the white space at the end by trying the last 1, 2 and 3 bytes and asking whether they
// form exactly one such character. For a text ending in E3 80 80 the first two tries fail on a
// bare 80, and the third gives 3.
std::size_t ws_suffix(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    if (ws_prefix(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}
}  // namespace

std::string_view trim_unicode(std::string_view s) {
  while (std::size_t n = ws_prefix(s)) s.remove_prefix(n);
  while (std::size_t n = ws_suffix(s)) s.remove_suffix(n);
  return s;
}

namespace {
// Digits of `radix` (10 or 16) after an optional "+"; nothing on any other byte or on overflow.
std::optional<std::uint64_t> parse_u64(std::string_view s, unsigned radix) {
  // Just one sign is removed; in "++1" the second "+" then fails as a digit.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    const int digit = radix == 16 ? hex_digit_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (digit < 0) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(digit);
    // Tested before multiplying, since unsigned arithmetic would wrap silently. In decimal, with v
    // = 1844674407370955161, a next digit of 5 passes and gives the largest value, while 6 lowers
    // the bound to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / radix) return std::nullopt;
    v = v * radix + d;
  }
  return v;
}
}  // namespace

std::optional<std::uint64_t> parse_u64_decimal(std::string_view s) { return parse_u64(s, 10); }
std::optional<std::uint64_t> parse_u64_hex(std::string_view s) { return parse_u64(s, 16); }

bool tokens_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An empty view may have a null `data()`, so two empty strings are answered without calling
  // `CRYPTO_memcmp`.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    // Going through `unsigned char` keeps the table index in 0 to 15 for bytes above 127: 0xE9
    // gives "e9".
    const auto b = static_cast<unsigned char>(ch);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Reads only the input, so the "&" of an escape just written is not escaped again.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string printable_ascii(std::string_view s, std::size_t max) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The limit applies to input bytes, so the result can reach four times `max`, plus the cut mark.
  for (const unsigned char c : s.substr(0, max)) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  if (s.size() > max) out += "…";
  return out;
}

}  // namespace base
