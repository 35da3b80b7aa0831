#pragma once
// The sealed key-store envelope that the app reads and writes and the installer writes:
// "brek:v1:" + padded standard base64 of nonce (12) || ciphertext || tag (16), sealed with
// ChaCha20-Poly1305 under the store's 32-byte key with empty associated data.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto/aead.h"
#include "base/result.h"

namespace base::crypto {

inline constexpr std::string_view kEnvelopePrefix = "brek:v1:";
// Nonce and tag: the least a decoded envelope holds (the sealed empty text).
inline constexpr std::size_t kEnvelopeMinBlob = kAeadNonceBytes + kAeadTagBytes;

// Seals `plaintext` under a fresh random nonce. Fails with ErrCode::unsupported when the random
// source fails, ErrCode::other when the cipher refuses; each program maps the code to its own text.
Result<std::string> seal_envelope(const AeadKey& key, std::string_view plaintext);

// The plaintext of an envelope, or nothing when the prefix is missing, the base64 is not
// canonical, the blob is shorter than 28 bytes, the tag does not verify or the plaintext is
// not valid UTF-8. The caller learns only that no usable text is there.
std::optional<std::string> open_envelope(const AeadKey& key, std::string_view envelope);

}  // namespace base::crypto
