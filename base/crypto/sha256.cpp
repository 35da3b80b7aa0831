#include "base/crypto/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "base/text/strings.h"

namespace base::crypto {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

namespace {
// SHA-256 is always present in OpenSSL; a failure here is an allocation failure, which the
// rest of the program does not survive either.
void check(int rc) {
  if (rc != 1) std::abort();
}
}  // namespace

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (!impl_->ctx) std::abort();
  check(EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr));
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  if (!bytes.empty()) check(EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size()));
}

Sha256Digest Sha256::finish() {
  Sha256Digest d{};
  unsigned int n = 0;
  check(EVP_DigestFinal_ex(impl_->ctx, d.data(), &n));
  return d;
}

std::string Sha256::finish_hex() {
  const Sha256Digest d = finish();
  return hex_lower(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish_hex();
}

}  // namespace base::crypto
