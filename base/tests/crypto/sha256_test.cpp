#include "base/crypto/sha256.h"

#include <gtest/gtest.h>

namespace base::crypto {
namespace {

TEST(Sha256, MatchesTheStandardVectors) {
  struct Case { std::string input; const char* hex; } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) EXPECT_EQ(sha256_hex(c.input), c.hex) << c.input.substr(0, 60);
}

TEST(Sha256, PiecesHashLikeTheWhole) {
  std::string data;
  for (int i = 0; i < 100'000; ++i) data.push_back(static_cast<char>(i * 31));
  for (std::size_t piece : {1u, 63u, 64u, 65u, 4096u, 99'999u}) {
    Sha256 h;
    for (std::size_t at = 0; at < data.size(); at += piece) h.update(std::string_view(data).substr(at, piece));
    EXPECT_EQ(h.finish_hex(), sha256_hex(data)) << "pieces of " << piece;
  }
}

}  // namespace
}  // namespace base::crypto
