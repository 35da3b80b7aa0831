/*
 * Turns text into a prefixed base64 string and back, with the random nonce carried in front of the
 * ciphertext so that opening needs only the key. Opening checks prefix, base64, length, tag and
 * UTF-8 in that order, and every failure gives the same empty result.
 */
#include "base/crypto/envelope.h"

#include <openssl/crypto.h>

#include "base/crypto/base64.h"
#include "base/crypto/random.h"
#include "base/text/utf8.h"

namespace base::crypto {

Result<std::string> seal_envelope(const AeadKey& key, std::string_view plaintext) {
  std::string nonce(kAeadNonceBytes, '\0');
  if (!random_bytes(nonce.data(), nonce.size())) return err(ErrCode::unsupported, "the random source failed");
  auto sealed = aead_seal(key, nonce, {}, plaintext);
  if (!sealed) return err(ErrCode::other, "the cipher refused to seal");
  std::string text;
  // An empty plaintext gives 12 + 16 = 28 bytes, hence 40 base64 characters after the prefix.
  text.reserve(kEnvelopePrefix.size() + (nonce.size() + sealed->size() + 2) / 3 * 4);
  text.append(kEnvelopePrefix);
  text.append(base64_encode(nonce + *sealed));
  return text;
}

std::optional<std::string> open_envelope(const AeadKey& key, std::string_view envelope) {
  if (envelope.size() < kEnvelopePrefix.size() || envelope.substr(0, kEnvelopePrefix.size()) != kEnvelopePrefix) {
    return std::nullopt;
  }
  auto blob = base64_decode(envelope.substr(kEnvelopePrefix.size()));
  // Guarantees a whole nonce and at least a tag's worth of bytes for the two substr calls below.
  if (!blob || blob->size() < kEnvelopeMinBlob) return std::nullopt;
  const std::string_view b(*blob);
  auto plain = aead_open(key, b.substr(0, kAeadNonceBytes), {}, b.substr(kAeadNonceBytes));
  if (!plain) return std::nullopt;
  if (!is_valid_utf8(*plain)) {
    OPENSSL_cleanse(plain->data(), plain->size());
    return std::nullopt;
  }
  return plain;
}

}  // namespace base::crypto
