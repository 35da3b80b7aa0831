#pragma once
// SHA-256, in one call or fed in pieces (files, downloads).
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace base::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Lower-case hex of the SHA-256 of `bytes` (64 characters).
std::string sha256_hex(std::string_view bytes);

// Incremental SHA-256. Feed with update(), then call finish() once; not thread-safe.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void update(std::string_view bytes);
  Sha256Digest finish();
  std::string finish_hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace base::crypto
