#include "base/crypto/envelope.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/crypto/base64.h"
#include "base/crypto/random.h"
#include "base/proc/process.h"
#include "base/text/strings.h"

namespace base::crypto {
namespace {

AeadKey test_key(char fill = '\x07') { return *AeadKey::from_bytes(std::string(32, fill)); }

TEST(Envelope, HasThePrefixAndTheLengthOfNonceCiphertextAndTag) {
  const auto key = test_key();
  for (std::size_t n = 0; n <= 40; ++n) {
    const auto sealed = seal_envelope(key, std::string(n, 'k'));
    ASSERT_TRUE(sealed.ok()) << n;
    EXPECT_EQ(sealed->substr(0, 8), "brek:v1:") << n;
    EXPECT_EQ(sealed->size(), 8 + 4 * ((n + 28 + 2) / 3)) << n;
    EXPECT_EQ(open_envelope(key, *sealed), std::optional<std::string>(std::string(n, 'k'))) << n;
  }
}

TEST(Envelope, EachSealDrawsAFreshNonce) {
  const auto key = test_key();
  const auto a = seal_envelope(key, "sk-same");
  const auto b = seal_envelope(key, "sk-same");
  EXPECT_NE(*a, *b);
  EXPECT_EQ(open_envelope(key, *a), open_envelope(key, *b));
}

TEST(Envelope, OpensTheSealedEmptyTextFromExactly28Bytes) {
  const auto key = test_key();
  const auto sealed = seal_envelope(key, "");
  ASSERT_EQ(base64_decode(sealed->substr(8))->size(), 28u);
  EXPECT_EQ(open_envelope(key, *sealed), std::optional<std::string>(""));
}

TEST(Envelope, FindsNothingInBrokenEnvelopes) {
  const auto key = test_key();
  const std::string good = *seal_envelope(key, "sk-live-123");
  const std::string b64 = good.substr(8);
  std::string with_break = good;
  with_break.insert(20, "\n");
  std::string flipped = good;
  flipped[12] = flipped[12] == 'A' ? 'B' : 'A';
  struct Case { const char* why; std::string text; } cases[] = {
      {"no prefix", b64},
      {"other version", "brek:v2:" + b64},
      {"prefix only", "brek:v1:"},
      {"shorter than the prefix", "brek:v1"},
      {"line break in the base64", with_break},
      {"trailing line break", good + "\n"},
      {"27 bytes", "brek:v1:" + base64_encode(std::string(27, 'x'))},
      {"altered", flipped},
      {"not base64", "brek:v1:!!!!"},
  };
  for (const auto& c : cases) EXPECT_EQ(open_envelope(key, c.text), std::nullopt) << c.why;
  EXPECT_EQ(open_envelope(test_key('\x08'), good), std::nullopt) << "sealed under another key";
  EXPECT_EQ(open_envelope(key, *seal_envelope(key, "\xff\xfe")), std::nullopt) << "not UTF-8";
}

// Node's crypto is an independent implementation of the same cipher and base64: what one side
// seals the other must open.
class EnvelopeWithNode : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "node is not installed";
  }
  static constexpr const char* kScript = R"JS(
const c = require('crypto');
const [, mode, keyHex, arg] = process.argv;
const key = Buffer.from(keyHex, 'hex');
if (mode === 'seal') {
  const nonce = c.randomBytes(12);
  const ci = c.createCipheriv('chacha20-poly1305', key, nonce, { authTagLength: 16 });
  const ct = Buffer.concat([ci.update(Buffer.from(arg, 'hex')), ci.final()]);
  process.stdout.write('brek:v1:' + Buffer.concat([nonce, ct, ci.getAuthTag()]).toString('base64'));
} else {
  const blob = Buffer.from(arg.slice(8), 'base64');
  const d = c.createDecipheriv('chacha20-poly1305', key, blob.subarray(0, 12), { authTagLength: 16 });
  d.setAuthTag(blob.subarray(blob.length - 16));
  const pt = Buffer.concat([d.update(blob.subarray(12, blob.length - 16)), d.final()]);
  process.stdout.write(pt.toString('hex'));
}
)JS";
  static std::string node(const std::string& mode, const std::string& key_hex, const std::string& arg) {
    auto out = run_and_wait({"/usr/bin/node", "-e", kScript, mode, key_hex, arg});
    EXPECT_TRUE(out.ok());
    if (!out.ok()) return {};
    EXPECT_EQ(out->status, 0) << out->err;
    return out->out;
  }
};

TEST_F(EnvelopeWithNode, OpensWhatTheOtherSideSealed) {
  const std::string raw_key = *random_string(32);
  const auto key = *AeadKey::from_bytes(raw_key);
  const std::string key_hex = hex_lower(raw_key);
  for (const std::string& plain : {std::string(""), std::string("sk-ant-api03-abc"), std::string("ключ ▸ 🔑"),
                                  std::string(300, 'z')}) {
    const auto ours = seal_envelope(key, plain);
    ASSERT_TRUE(ours.ok());
    EXPECT_EQ(node("open", key_hex, *ours), hex_lower(plain)) << "node opens ours: " << plain;

    const std::string theirs = node("seal", key_hex, hex_lower(plain));
    EXPECT_EQ(theirs.size(), 8 + 4 * ((plain.size() + 28 + 2) / 3)) << theirs;
    EXPECT_EQ(open_envelope(key, theirs), std::optional<std::string>(plain)) << "we open node's: " << theirs;
  }
}

}  // namespace
}  // namespace base::crypto
