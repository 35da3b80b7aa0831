#pragma once
// The system random source: the kernel's CSPRNG through getrandom(2), which blocks only until
// the kernel's pool is first seeded at boot.
#include <cstddef>
#include <optional>
#include <string>

namespace base::crypto {

// Fills `out` with `n` random bytes; false when the source fails (then `out` is unusable).
bool random_bytes(void* out, std::size_t n);

// `n` random bytes, or nothing when the source fails.
std::optional<std::string> random_string(std::size_t n);

}  // namespace base::crypto
