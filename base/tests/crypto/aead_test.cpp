#include "base/crypto/aead.h"

#include <gtest/gtest.h>

#include "base/text/strings.h"

namespace base::crypto {
namespace {

std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// RFC 8439 section 2.8.2.
struct Rfc8439 {
  std::string key = unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  std::string nonce = unhex("070000004041424344454647");
  std::string aad = unhex("50515253c0c1c2c3c4c5c6c7");
  std::string plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
      "sunscreen would be it.";
  std::string ciphertext = unhex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
      "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
      "3ff4def08e4b7a9de576d26586cec64b6116");
  std::string tag = unhex("1ae10b594f09e26a7e902ecbd0600691");
};

TEST(Aead, MatchesTheRfc8439Vector) {
  const Rfc8439 v;
  const auto key = AeadKey::from_bytes(v.key);
  ASSERT_TRUE(key);
  const auto sealed = aead_seal(*key, v.nonce, v.aad, v.plain);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(hex_lower(*sealed), hex_lower(v.ciphertext + v.tag));
  EXPECT_EQ(aead_open(*key, v.nonce, v.aad, v.ciphertext + v.tag), std::optional<std::string>(v.plain));
}

TEST(Aead, RefusesAnythingThatWasTamperedWith) {
  const Rfc8439 v;
  const auto key = *AeadKey::from_bytes(v.key);
  const std::string sealed = v.ciphertext + v.tag;
  const auto flip = [](std::string s, std::size_t at) {
    s[at] = static_cast<char>(s[at] ^ 1);
    return s;
  };
  std::string other_key = v.key;
  other_key[0] ^= 1;
  EXPECT_FALSE(aead_open(key, v.nonce, v.aad, flip(sealed, 0))) << "ciphertext";
  EXPECT_FALSE(aead_open(key, v.nonce, v.aad, flip(sealed, sealed.size() - 1))) << "tag";
  EXPECT_FALSE(aead_open(key, flip(v.nonce, 5), v.aad, sealed)) << "nonce";
  EXPECT_FALSE(aead_open(key, v.nonce, flip(v.aad, 3), sealed)) << "aad";
  EXPECT_FALSE(aead_open(*AeadKey::from_bytes(other_key), v.nonce, v.aad, sealed)) << "key";
  EXPECT_FALSE(aead_open(key, v.nonce, v.aad, sealed.substr(0, 15))) << "shorter than a tag";
  EXPECT_FALSE(aead_open(key, v.nonce.substr(0, 8), v.aad, sealed)) << "8-byte nonce";
  EXPECT_FALSE(aead_seal(key, v.nonce + "xxxx", v.aad, v.plain)) << "16-byte nonce";
}

TEST(Aead, KeysMustBe32Bytes) {
  EXPECT_FALSE(AeadKey::from_bytes(std::string(31, 'k')));
  EXPECT_FALSE(AeadKey::from_bytes(std::string(33, 'k')));
  EXPECT_TRUE(AeadKey::from_bytes(std::string(32, 'k')));
}

TEST(Aead, SealsTheEmptyTextToATagAlone) {
  const auto key = *AeadKey::from_bytes(std::string(32, '\x01'));
  const std::string nonce(12, '\x02');
  const auto sealed = aead_seal(key, nonce, {}, {});
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), kAeadTagBytes);
  EXPECT_EQ(aead_open(key, nonce, {}, *sealed), std::optional<std::string>(""));
}

}  // namespace
}  // namespace base::crypto
