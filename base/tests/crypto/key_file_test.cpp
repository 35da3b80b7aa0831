#include "base/crypto/key_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/fs/atomic_file.h"
#include "tests/support/temp_dir.h"

namespace base::crypto {
namespace {

namespace fs = std::filesystem;

class KeyFile : public ::testing::Test {
 protected:
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    return out;
  }
  testsupport::TempDir tmp_{"qb-keyfile"};
  const fs::path dir_ = tmp_.path();
};

const KeyFileTexts kTexts{.read_error = "read: ", .write_error = "write: ", .wrong_length = "not 32", .rng_error = "rng"};

TEST_F(KeyFile, CreatesA32ByteFileWithMode0600AndNoLeftovers) {
  const auto path = dir_ / "secret.key";
  const auto made = load_or_create_key_file(path, kTexts);
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_TRUE(made->created);
  const auto bytes = read_file(path);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->size(), 32u);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(made->key.data()), 32), *bytes);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names(), std::vector<std::string>{"secret.key"});

  const auto again = load_or_create_key_file(path, kTexts);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_FALSE(again->created);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(again->key.data()), 32), *bytes);
}

// A kill during a first save leaves its side file (32 random bytes): the next save removes it,
// whichever name an earlier run gave it, and leaves other files alone.
TEST_F(KeyFile, SideFilesThatAKillLeftBehindAreRemovedByTheNextSave) {
  for (const char* litter : {"secret-Ab3xQ9.tmp", "secret.tmp"}) {
    std::ofstream(dir_ / litter) << std::string(32, 'r');
  }
  std::ofstream(dir_ / "secret-notes.txt") << "mine";
  ASSERT_TRUE(load_or_create_key_file(dir_ / "secret.key", kTexts).ok());
  auto left = names();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"secret-notes.txt", "secret.key"}));
}

TEST_F(KeyFile, NeverReplacesAKeyOfAnotherLength) {
  for (std::size_t n : {0u, 31u, 33u, 64u}) {
    const auto path = dir_ / ("secret-" + std::to_string(n) + ".key");
    ASSERT_TRUE(write_file_atomic(path, std::string(n, 'q')));
    const auto r = load_or_create_key_file(path, kTexts);
    ASSERT_FALSE(r.ok()) << n;
    EXPECT_EQ(r.code(), ErrCode::invalid) << n;
    EXPECT_EQ(r.error(), "not 32") << n;
    EXPECT_EQ(*read_file(path), std::string(n, 'q')) << n;
  }
}

TEST_F(KeyFile, ReportsTheSystemErrorAndItsCodeWhenTheFileCannotBeMadeOrRead) {
  const auto missing = load_or_create_key_file(dir_ / "no-such-folder" / "secret.key", kTexts);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.code(), ErrCode::not_found);
  EXPECT_EQ(missing.error(), "write: No such file or directory (os error 2)");

  // There, but reading it fails: EISDIR is "invalid" too, yet the text says it was a read.
  fs::create_directory(dir_ / "secret.key");
  const auto unreadable = load_or_create_key_file(dir_ / "secret.key", kTexts);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error(), "read: Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(dir_ / "secret.key"));
}

// The administrator helper seals keys in a folder its user can write: a key file that is a link
// is never read through, and one that is no regular file (a FIFO) is refused at once.
TEST_F(KeyFile, ALinkOrAFifoInTheKeysPlaceIsRefusedNotFollowed) {
  std::ofstream(dir_ / "elsewhere") << std::string(32, 'k');
  fs::create_symlink(dir_ / "elsewhere", dir_ / "linked.key");
  ASSERT_EQ(::mkfifo((dir_ / "fifo.key").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string error;
  } cases[] = {
      {"linked.key", "read: Too many levels of symbolic links (os error 40)"},
      {"fifo.key", "read: not a regular file"},
  };
  for (const auto& c : cases) {
    const auto r = load_or_create_key_file(dir_ / c.name, kTexts);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  EXPECT_EQ(*read_file(dir_ / "elsewhere"), std::string(32, 'k'));
}

TEST_F(KeyFile, CreatorsRacingForTheFileAllEndUpWithTheSameKey) {
  const auto path = dir_ / "secret.key";
  constexpr int kThreads = 8;
  std::vector<std::string> keys(kThreads);
  std::vector<int> created(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        const auto r = load_or_create_key_file(path, kTexts);
        if (r) keys[i].assign(reinterpret_cast<const char*>(r->key.data()), 32);
        created[i] = r && r->created;
      });
    }
  }
  int makers = 0;
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(keys[i], *read_file(path)) << "thread " << i;
    makers += created[i];
  }
  EXPECT_EQ(makers, 1);
  EXPECT_EQ(names(), std::vector<std::string>{"secret.key"});
}

}  // namespace
}  // namespace base::crypto
