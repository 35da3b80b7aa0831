/*
 * Checks, repairs, escapes and counts UTF-8 held in string views. A single decoder step judges the
 * sequence at an index, and validation, lossy decoding and escaping walk the text with it,
 * handling ASCII bytes first as a shortcut. The prefix and count functions skip that check and
 * trust lead bytes, so their input must already be valid.
 */
#include "base/text/utf8.h"

namespace base {
namespace {

// Length of the well-formed sequence starting at s[i], or 0 when ill-formed; `bad` receives the
// length of the maximal ill-formed subpart to skip when 0 is returned.
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  // Only the second byte's range varies with the lead: E0 and F0 raise the floor to bar overlongs,
  // ED lowers the ceiling to bar surrogates, F4 to stop at U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      // Bytes before k fitted, so they form one subpart: a final E2 82 gives bad = 2, while E0 80
      // fails at k = 1 and gives 1.
      bad = k;
      return 0;
    }
    const unsigned char d = b(i + k);
    const unsigned char l = (k == 1) ? lo : 0x80;
    const unsigned char h = (k == 1) ? hi : 0xBF;
    if (d < l || d > h) {
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

// Reads s[i] unchecked, so i must be below s.size().
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  std::size_t bad = 0;
  return sequence_length(s, i, bad);
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0, bad = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = sequence_length(s, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0, bad = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    const std::size_t n = sequence_length(s, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // bad is at least 1 here, so the loop always advances.
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string escape_invalid_utf8(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0, bad = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = c < 0x80 ? 1 : sequence_length(s, i, bad);
    if (n > 0) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    // Each skipped byte becomes four characters; byte 0xC3 splits into 12 and 3, giving \xC3.
    for (std::size_t k = 0; k < bad; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
    i += bad;
  }
  return out;
}

std::string utf8_prefix_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    i += len;
    ++count;
  }
  // A sequence cut off at the end can push i past the text.
  if (i > s.size()) i = s.size();
  return std::string(s.substr(0, i));
}

std::size_t utf8_char_count(std::string_view s) {
  std::size_t count = 0;
  for (char ch : s) {
    // Continuation bytes match 10xxxxxx; counting the others counts one per character.
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace base
