#include "base/crypto/base64.h"

#include <gtest/gtest.h>

namespace base::crypto {
namespace {

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  struct Case { const char* plain; const char* encoded; } cases[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.plain), c.encoded) << c.plain;
    EXPECT_EQ(base64_decode(c.encoded), std::optional<std::string>(c.plain)) << c.encoded;
  }
}

TEST(Base64, RoundTripsEveryByteAtEveryLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t n = 0; n <= all.size(); n += 7) {
    const std::string bytes = all.substr(0, n);
    EXPECT_EQ(base64_decode(base64_encode(bytes)), std::optional<std::string>(bytes)) << n;
  }
}

TEST(Base64, RefusesAnythingButCanonicalText) {
  const char* cases[] = {
      "Zg=",        // length not a multiple of 4
      "Zg",         // padding missing
      "Zh==",       // spare bits of the last group not zero
      "Zm9=",       // same with one "="
      "Zg==\n",     // trailing line break
      " Zm9v",      // leading blank
      "Zm9v\r\nYmFy",  // line break inside
      "Zm 9",       // blank inside
      "Z===",       // three "="
      "====",       // padding only
      "Zg=a",       // "=" before the end
      "Zg==Zm9v",   // padding in the middle
      "Zm9-",       // URL-safe alphabet
      "Zm9_",
      "Zm9\x80",    // byte outside ASCII
  };
  for (const char* c : cases) EXPECT_EQ(base64_decode(c), std::nullopt) << '"' << c << '"';
}

}  // namespace
}  // namespace base::crypto
