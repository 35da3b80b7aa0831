#pragma once
// ChaCha20-Poly1305 (RFC 8439) over OpenSSL's EVP interface.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace base::crypto {

inline constexpr std::size_t kAeadKeyBytes = 32;
inline constexpr std::size_t kAeadNonceBytes = 12;
inline constexpr std::size_t kAeadTagBytes = 16;

// A 32-byte ChaCha20-Poly1305 key. The bytes are wiped when the object goes away.
class AeadKey {
 public:
  // Nothing unless `bytes` is exactly 32 bytes long.
  static std::optional<AeadKey> from_bytes(std::string_view bytes);
  AeadKey(const AeadKey&) = default;
  AeadKey& operator=(const AeadKey&) = default;
  ~AeadKey();
  const unsigned char* data() const { return bytes_.data(); }

 private:
  AeadKey() = default;
  std::array<unsigned char, kAeadKeyBytes> bytes_{};
};

// Encrypts `plaintext` under `key` and the 12-byte `nonce`, authenticating `aad` too. Yields
// ciphertext || 16-byte tag, or nothing when the cipher refuses (or the nonce has another size).
std::optional<std::string> aead_seal(const AeadKey& key, std::string_view nonce, std::string_view aad,
                                     std::string_view plaintext);

// Reverses aead_seal on ciphertext || tag. Nothing when the tag does not verify, the input is
// shorter than a tag, or the nonce has another size.
std::optional<std::string> aead_open(const AeadKey& key, std::string_view nonce, std::string_view aad,
                                     std::string_view sealed);

}  // namespace base::crypto
