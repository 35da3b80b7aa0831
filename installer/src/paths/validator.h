#pragma once
// The server's validator of one version of a file, which a resumed download sends back in
// If-Range so that the server adds bytes only of the version already held: a strong ETag as the
// server wrote it ("\"v1\""), else its Last-Modified date when the answer's own Date is at least a
// second later (resume_validator). Bytes of two answers are joined only where such a validator,
// named again by the second answer, or the manifest's SHA-256 vouches for them. Resume records
// keep it on disk, where anything may have been left, and it goes into a request header: only
// plain text is taken.
#include <cstddef>
#include <string_view>

namespace installer {

inline constexpr std::size_t kMaxValidator = 256;

// 1 to 256 bytes of visible ASCII with blanks only inside.
inline bool is_validator_text(std::string_view v) {
  if (v.empty() || v.size() > kMaxValidator || v.front() == ' ' || v.back() == ' ') return false;
  for (const char c : v) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace installer
