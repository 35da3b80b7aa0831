#include "base/crypto/random.h"

#include <sys/random.h>

#include <cerrno>

namespace base::crypto {

// Straight from the kernel's CSPRNG: no user-space generator to set up (and seed) on first use,
// which cost more than the rest of the app's start-up together.
bool random_bytes(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    const ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

std::optional<std::string> random_string(std::size_t n) {
  std::string s(n, '\0');
  if (!random_bytes(s.data(), n)) return std::nullopt;
  return s;
}

}  // namespace base::crypto
