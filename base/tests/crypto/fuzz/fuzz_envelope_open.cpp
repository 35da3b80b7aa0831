// libFuzzer target for the key-store envelope opener (and the base64 decoder under it). Besides
// "no crash, no hang, no undefined behaviour" it checks on every input:
//  - what opens is valid UTF-8 and came from a canonical envelope: the prefix, then base64 that
//    encodes back to the same text, holding at least nonce and tag;
//  - a valid UTF-8 input sealed opens to itself, and the sealed envelope with any one character
//    changed does not open;
//  - base64 that decodes encodes back to the same text.
// The key is fixed, so the seed corpus can hold envelopes that open. Build and run: see
// CMakeLists.txt in this folder.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/crypto/base64.h"
#include "base/crypto/envelope.h"
#include "base/text/utf8.h"

namespace {

using base::crypto::AeadKey;

const AeadKey& fuzz_key() {
  static const AeadKey key = *AeadKey::from_bytes("qb fuzz key: 32 bytes, no secret");
  return key;
}

void check_opened(std::string_view text, const std::string& plain) {
  if (!base::is_valid_utf8(plain)) std::abort();
  if (!text.starts_with(base::crypto::kEnvelopePrefix)) std::abort();
  const std::string_view body = text.substr(base::crypto::kEnvelopePrefix.size());
  const auto blob = base::crypto::base64_decode(body);
  if (!blob || base::crypto::base64_encode(*blob) != body) std::abort();
  if (blob->size() != plain.size() + base::crypto::kEnvelopeMinBlob) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const AeadKey& key = fuzz_key();

  if (auto plain = base::crypto::open_envelope(key, text)) check_opened(text, *plain);

  if (auto decoded = base::crypto::base64_decode(text)) {
    if (base::crypto::base64_encode(*decoded) != text) std::abort();
  }

  if (base::is_valid_utf8(text)) {
    const auto sealed = base::crypto::seal_envelope(key, text);
    if (!sealed.ok()) std::abort();
    const auto back = base::crypto::open_envelope(key, *sealed);
    if (!back || *back != text) std::abort();
    // One character changed anywhere: the prefix, the base64, or the bits it carries.
    std::string altered = *sealed;
    const std::size_t at = size % altered.size();
    altered[at] = static_cast<char>(altered[at] ^ (1 + size % 7));
    if (base::crypto::open_envelope(key, altered)) std::abort();
  }
  return 0;
}
