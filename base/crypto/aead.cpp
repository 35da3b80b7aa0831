/*
 * Seals and opens messages with ChaCha20-Poly1305 through an OpenSSL cipher context. Both
 * directions share one setup step that checks the nonce, loads the key and feeds the associated
 * data; the body then passes through the same update loop, and the final call computes or verifies
 * the tag. A failure at any step gives an empty result, and the context is freed by its owning
 * pointer on every return.
 */
#include "base/crypto/aead.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace base::crypto {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const auto* uc(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// One EVP call per piece of input, since EVP lengths are ints.
bool update_all(EVP_CIPHER_CTX* ctx, unsigned char* out, std::string_view in, int& written) {
  written = 0;
  // Half of INT_MAX keeps each step well inside an int: 2 GiB of associated data goes in as two
  // steps of 1073741823 bytes and one of 2.
  while (!in.empty()) {
    const int step = in.size() > INT_MAX / 2 ? INT_MAX / 2 : static_cast<int>(in.size());
    int n = 0;
    // A null `out` makes EVP take the input as associated data. The length it reports then is not
    // output, so `written` stays 0.
    if (EVP_CipherUpdate(ctx, out ? out + written : nullptr, &n, uc(in), step) != 1) return false;
    if (out) written += n;
    in.remove_prefix(static_cast<std::size_t>(step));
  }
  return true;
}

Ctx start(const AeadKey& key, std::string_view nonce, std::string_view aad, bool encrypt) {
  // EVP gets the nonce as a bare pointer without a length, so the size has to be checked here.
  if (nonce.size() != kAeadNonceBytes) return nullptr;
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  // The first init only selects the cipher, because the nonce length must be set before a nonce is
  // loaded; the second, with a null cipher, keeps that choice and adds key and nonce.
  if (EVP_CipherInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(kAeadNonceBytes), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), uc(nonce), encrypt ? 1 : 0) != 1) {
    return nullptr;
  }
  int unused = 0;
  if (!aad.empty() && !update_all(ctx.get(), nullptr, aad, unused)) return nullptr;
  return ctx;
}

}  // namespace

std::optional<AeadKey> AeadKey::from_bytes(std::string_view bytes) {
  if (bytes.size() != kAeadKeyBytes) return std::nullopt;
  AeadKey k;
  std::copy(bytes.begin(), bytes.end(), k.bytes_.begin());
  return k;
}

// Runs for every copy of a key, and OPENSSL_cleanse is not optimised away as a plain memset before
// destruction may be.
AeadKey::~AeadKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

std::optional<std::string> aead_seal(const AeadKey& key, std::string_view nonce, std::string_view aad,
                                     std::string_view plaintext) {
  Ctx ctx = start(key, nonce, aad, true);
  if (!ctx) return std::nullopt;
  std::string out(plaintext.size() + kAeadTagBytes, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int n = 0;
  if (!update_all(ctx.get(), o, plaintext, n)) return std::nullopt;
  int fin = 0;
  if (EVP_CipherFinal_ex(ctx.get(), o + n, &fin) != 1) return std::nullopt;
  if (static_cast<std::size_t>(n + fin) != plaintext.size()) return std::nullopt;
  // The tag exists only after the final call. For a 5-byte plaintext `out` has 21 bytes and the
  // tag starts at offset 5.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagBytes),
                          o + plaintext.size()) != 1) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> aead_open(const AeadKey& key, std::string_view nonce, std::string_view aad,
                                     std::string_view sealed) {
  // Without this check the subtraction below would wrap around for a short input.
  if (sealed.size() < kAeadTagBytes) return std::nullopt;
  const std::string_view ciphertext = sealed.substr(0, sealed.size() - kAeadTagBytes);
  std::string tag(sealed.substr(ciphertext.size()));
  Ctx ctx = start(key, nonce, aad, false);
  if (!ctx) return std::nullopt;
  // The expected tag must be set before the final call, which compares it with the computed one.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTagBytes), tag.data()) != 1) {
    return std::nullopt;
  }
  std::string out(ciphertext.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int n = 0;
  if (!update_all(ctx.get(), o, ciphertext, n)) return std::nullopt;
  int fin = 0;
  if (EVP_CipherFinal_ex(ctx.get(), o + n, &fin) != 1) {
    OPENSSL_cleanse(out.data(), out.size());  // unauthenticated plaintext never leaves
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(n + fin));
  return out;
}

}  // namespace base::crypto
