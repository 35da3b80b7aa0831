/*
 * Checks, in a real temporary folder, how the store folder is made and how the key table in it is
 * written and read back. Reading has three outcomes that a caller must keep apart: a table, a file
 * that is no table, and a file that could not be read.
 */
#include "base/keystore/key_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace ks = base::keystore;

TEST(KeyTable, TheStoreFolderIsPrivateItsParentsAreNot) {
  testsupport::TempDir tmp("qb-keytable");
  // The umask belongs to the whole process. With 022 a parent made with default rights gets 0755,
  // whatever mask the test run started with.
  const mode_t mask = ::umask(022);
  const fs::path dir = tmp.path() / "Library" / "Application Support" / "qb";
  ASSERT_TRUE(ks::make_store_dir(base::posix_file_ops(), dir));
  EXPECT_EQ(testsupport::file_mode(dir), 0700u);
  EXPECT_EQ(testsupport::file_mode(dir.parent_path()), 0755u);
  ::chmod(dir.c_str(), 0755);
  ASSERT_TRUE(ks::make_store_dir(base::posix_file_ops(), dir));
  EXPECT_EQ(testsupport::file_mode(dir), 0755u) << "an existing folder is left as it is";
  ::umask(mask);
}

TEST(KeyTable, ReadingTellsAMissingTableFromABrokenOneAndAnUnreadableOne) {
  testsupport::TempDir tmp("qb-keytable");
  auto& ops = base::posix_file_ops();
  auto missing = ks::read_key_table(ops, tmp.path());
  ASSERT_TRUE(missing.ok());
  // A missing file counts as an empty table, not as an error.
  EXPECT_EQ(*missing, std::optional<ks::KeyTable>(ks::KeyTable{}));

  testsupport::write_text(ks::table_path(tmp.path()), "{\"a\": 1}");
  auto broken = ks::read_key_table(ops, tmp.path());
  ASSERT_TRUE(broken.ok());
  // The read succeeded but the inner optional is empty, because 1 is not a string.
  EXPECT_FALSE(*broken);

  fs::remove(ks::table_path(tmp.path()));
  // A folder in the file's place makes reading fail even for root, whom permission bits would not
  // stop.
  fs::create_directory(ks::table_path(tmp.path()));
  auto unreadable = ks::read_key_table(ops, tmp.path());
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error(), "Is a directory (os error 21)");

  fs::remove(ks::table_path(tmp.path()));
  const ks::KeyTable table{{"openai", "brek:v1:x"}, {"anthropic", "brek:v1:y"}};
  ASSERT_TRUE(ks::write_key_table(ops, tmp.path(), table));
  EXPECT_EQ(testsupport::read_text(ks::table_path(tmp.path())),
            "{\n  \"anthropic\": \"brek:v1:y\",\n  \"openai\": \"brek:v1:x\"\n}");
  EXPECT_EQ(testsupport::file_mode(ks::table_path(tmp.path())), 0600u);
  EXPECT_EQ(*ks::read_key_table(ops, tmp.path()), std::optional<ks::KeyTable>(table));
}

}  // namespace
