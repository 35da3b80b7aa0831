/*
 * Checks how provider keys are sealed into a store folder that holds secret.key, the 32-byte key,
 * and keys.json, the table of sealed texts by provider id. A call makes or reuses the key file,
 * merges the new entries into the table already there and replaces the table as a whole. The tests
 * look at the result either opened with the store's own key or as raw bytes. The failure tests
 * plant a bad file or a failing operation first, then check the error text and, where a table
 * existed, that its bytes are unchanged.
 */
#include "installer/src/keys/sealed_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "base/crypto/envelope.h"
#include "base/fs/atomic_file.h"
#include "base/keystore/key_table.h"
#include "tests/support/sealed_keys.h"
#include "tests/support/temp_dir.h"

namespace installer {
namespace {

namespace fs = std::filesystem;
namespace ks = base::keystore;
using Keys = std::map<std::string, std::string>;

class SealKeysTest : public ::testing::Test {
 protected:
  // This folder does not exist when a test starts, so the first seal must create it. The blank in
  // the path is part of what is tested.
  std::string dir() const { return (tmp_.path() / "Library" / "Application Support" / "qb").string(); }
  fs::path keys_json() const { return fs::path(dir()) / "keys.json"; }
  // The value returned counts the keys passed in, not those in the table: the second call below
  // returns 1 while the table holds two.
  base::Result<std::size_t> seal(const Keys& keys) { return seal_keys(base::posix_file_ops(), dir(), keys); }

  // The keys the store holds, opened with its own key file.
  Keys opened() { return testsupport::opened_keys(dir()); }

  testsupport::TempDir tmp_{"qb-seal"};
};

TEST_F(SealKeysTest, MakesAPrivateStoreAndKeepsOtherProvidersOnTheNextCall) {
  auto n = seal({{"openai", "sk-1"}, {"anthropic", "sk-a"}});
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(testsupport::file_mode(dir()), 0700u);
  EXPECT_EQ(testsupport::file_mode(fs::path(dir()) / "secret.key"), 0600u);
  EXPECT_EQ(testsupport::file_mode(keys_json()), 0600u);
  EXPECT_EQ(base::read_file(fs::path(dir()) / "secret.key")->size(), 32u);
  EXPECT_FALSE(fs::exists(fs::path(dir()) / "keys.tmp"));
  // The key must survive the next call. Under a new one the anthropic entry, which that call does
  // not seal again, could no longer be opened.
  const std::string key_bytes = *base::read_file(fs::path(dir()) / "secret.key");

  n = seal({{"openai", "sk-2"}});
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(*base::read_file(fs::path(dir()) / "secret.key"), key_bytes);
  EXPECT_EQ(opened(), (Keys{{"anthropic", "sk-a"}, {"openai", "sk-2"}}));

  // The exact form: ids in order, two blanks, no line end after the brace.
  const std::string text = *base::read_file(keys_json());
  // Sealed texts differ from run to run, so the expected text is built around the values parsed
  // from the file, and the comparison checks order and layout.
  const auto table = *ks::parse_key_table(text);
  EXPECT_EQ(text, "{\n  \"anthropic\": \"" + table.at("anthropic") + "\",\n  \"openai\": \"" + table.at("openai") + "\"\n}");
}

TEST_F(SealKeysTest, EverySealDrawsAFreshNonce) {
  ASSERT_TRUE(seal({{"xai", "same"}}));
  const std::string first = ks::parse_key_table(*base::read_file(keys_json()))->at("xai");
  // The same text under the same key must give another sealed value, or the nonce was used twice.
  // Opening it must still give the same text.
  ASSERT_TRUE(seal({{"xai", "same"}}));
  EXPECT_NE(ks::parse_key_table(*base::read_file(keys_json()))->at("xai"), first);
  EXPECT_EQ(opened().at("xai"), "same");
}

TEST_F(SealKeysTest, AnEmptyMapStillMakesTheKeyAndRewritesTheTable) {
  auto n = seal({});
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 0u);
  EXPECT_TRUE(fs::exists(fs::path(dir()) / "secret.key"));
  EXPECT_EQ(*base::read_file(keys_json()), "{}");
}

TEST_F(SealKeysTest, AKeyFileOfTheWrongLengthFailsAndLeavesTheTable) {
  // One byte too few and one too many: a short key must not be padded, nor a long one cut.
  for (std::size_t len : {31u, 33u}) {
    fs::remove_all(tmp_.path() / "Library");
    testsupport::write_text(fs::path(dir()) / "secret.key", std::string(len, 'k'));
    testsupport::write_text(keys_json(), "{\"openai\": \"brek:v1:old\"}");
    auto n = seal({{"openai", "sk"}});
    ASSERT_FALSE(n) << len;
    EXPECT_EQ(n.error(), dir() + "/secret.key is not a 32-byte key");
    EXPECT_EQ(*base::read_file(keys_json()), "{\"openai\": \"brek:v1:old\"}");
    EXPECT_EQ(base::read_file(fs::path(dir()) / "secret.key")->size(), len) << "never replaced";
  }
}

// A table that cannot be read as one still holds keys: it is never replaced by a table without them.
TEST_F(SealKeysTest, ATableThatIsNoTableFailsAndStaysAsItWas) {
  // The texts cover a wrong top-level type, a value that is no string, text after a complete
  // object, input that is not JSON, and a nested object.
  for (const char* text : {"[\"brek:v1:AAAA\"]", "{\"openai\": 5}", "{\"openai\": \"x\"} trailing", "not json",
                           "{\"openai\": {\"nested\": \"x\"}}"}) {
    fs::remove_all(tmp_.path() / "Library");
    testsupport::write_text(keys_json(), text);
    auto n = seal({{"xai", "sk-x"}});
    ASSERT_FALSE(n) << text;
    EXPECT_EQ(n.error(), "read " + keys_json().string() + ": not a table of sealed keys; left as it is") << text;
    EXPECT_EQ(*base::read_file(keys_json()), text);
  }
  // A byte-order mark in front of a good table is read past.
  fs::remove_all(tmp_.path() / "Library");
  ASSERT_TRUE(seal({{"openai", "sk-o"}}));
  // The mark goes in front of a table really sealed with this store's key. If the table were taken
  // as empty, openai would be gone from the result below.
  testsupport::write_text(keys_json(), "\xEF\xBB\xBF" + *base::read_file(keys_json()));
  ASSERT_TRUE(seal({{"xai", "sk-x"}}));
  EXPECT_EQ(opened(), (Keys{{"openai", "sk-o"}, {"xai", "sk-x"}}));
}

TEST_F(SealKeysTest, FilesThatCannotBeReadOrWrittenNameThePathAndTheSystemError) {
  struct Case {
    const char* name;
    // Run after the tree is cleared, so each case starts without a store and puts one wrong kind
    // of file at one path.
    std::function<void()> prepare;
    std::string message;
  } cases[] = {
      {"key file is a folder", [&] { fs::create_directories(fs::path(dir()) / "secret.key"); },
       "read " + dir() + "/secret.key: Is a directory (os error 21)"},
      {"table is a folder", [&] { fs::create_directories(keys_json()); },
       "read " + keys_json().string() + ": Is a directory (os error 21)"},
      {"store is a file", [&] { testsupport::write_text(dir(), "x"); },
       "mkdir " + dir() + ": Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    fs::remove_all(tmp_.path() / "Library");
    c.prepare();
    auto n = seal({{"openai", "sk"}});
    ASSERT_FALSE(n) << c.name;
    EXPECT_EQ(n.error(), c.message) << c.name;
  }
}

// Every step of replacing keys.json can fail; the old table then stays whole.
TEST_F(SealKeysTest, AFailedReplaceLeavesTheOldTable) {
  ASSERT_TRUE(seal({{"openai", "sk-1"}}));
  const std::string before = *base::read_file(keys_json());
  // Forwards the other operations to the real ones and fails the rename with EACCES, so the
  // failure comes at the step that would put the new table in place.
  struct FailRename : base::ForwardingFileOps {
    using ForwardingFileOps::ForwardingFileOps;
    base::Status rename(const fs::path&, const fs::path&) override {
      return base::errno_err(EACCES);
    }
  } ops(base::posix_file_ops());
  auto n = seal_keys(ops, dir(), {{"xai", "sk-x"}});
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), "write " + keys_json().string() + ": Permission denied (os error 13)");
  // The code is checked beside the text, so that a caller can tell a permission failure without
  // parsing the message.
  EXPECT_EQ(n.code(), base::ErrCode::permission);
  EXPECT_EQ(*base::read_file(keys_json()), before);
  // The temporary file must be cleared away after the failure too.
  EXPECT_FALSE(fs::exists(fs::path(dir()) / "keys.tmp"));
}

}  // namespace
}  // namespace installer
