#include "base/crypto/random.h"

#include <openssl/rand.h>

#include <climits>

namespace base::crypto {

bool random_bytes(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    const int step = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(p, step) != 1) return false;
    p += step;
    n -= static_cast<std::size_t>(step);
  }
  return true;
}

std::optional<std::string> random_string(std::size_t n) {
  std::string s(n, '\0');
  if (!random_bytes(s.data(), n)) return std::nullopt;
  return s;
}

}  // namespace base::crypto
