/*
 * Checks the lock that keeps two installs from working in the same folders, by playing several
 * processes inside one test. The lock file lies in the installer's cache folder, so copies that
 * share a sandbox compete while those with other sandboxes or homes do not. A holder writes its
 * process id into the file, and a refused copy names that id in its message. The lock lives as
 * long as the returned object, so the tests keep results in local variables while they need them
 * held.
 */
#include "installer/src/paths/install_lock.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/env/fake_env.h"
#include "tests/support/temp_dir.h"

namespace installer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A process of the installer: its id and its folders (a sandbox, else a home).
struct Copy {
  Copy(int pid, std::map<std::string, std::string, std::less<>> vars) {
    env.pid = pid;
    env.vars = std::move(vars);
  }
  // Paths are derived again from env.vars on each call. On success the caller owns the lock, and
  // destroying it lets the next copy in.
  base::Result<std::unique_ptr<base::FileLock>> take() { return take_install_lock(env, build_paths(env, "")); }
  platform::FakeEnv env;
};

TEST(InstallLock, OneInstallAtATimePerSandboxAndPerHomeAndTheRefusalNamesTheHolder) {
  testsupport::TempDir dir("qb-lock");
  const std::string one = (dir.path() / "sb1").string(), two = (dir.path() / "sb2").string();
  Copy first(101, {{"CORVANTIS_SANDBOX", one}});
  Copy second(202, {{"CORVANTIS_SANDBOX", one}});
  Copy elsewhere(303, {{"CORVANTIS_SANDBOX", two}});
  Copy home_a(404, {{"HOME", (dir.path() / "a").string()}});
  Copy home_b(505, {{"HOME", (dir.path() / "b").string()}});

  // Must stay alive until the reset below; the refusal and the takeover both depend on when it is
  // released.
  auto held = first.take();
  ASSERT_TRUE(held.ok()) << held.error();
  const fs::path file = install_lock_path(build_paths(first.env, ""));
  EXPECT_EQ(file, fs::path(one) / "cache/Corvantis/installer/install.lock");
  EXPECT_EQ(testsupport::read_text(file), "101\n");

  const auto asked_at = second.env.fake_clock->now();
  auto refused = second.take();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.code(), base::ErrCode::busy);
  EXPECT_EQ(refused.error(), "Another Quellbrook Setup is running (process 101); wait for it to finish or close it.");
  EXPECT_EQ(second.env.fake_clock->now(), asked_at) << "a named holder is said at once";
  EXPECT_EQ(testsupport::read_text(file), "101\n") << "the holder's file is left as it was";

  // Other sandboxes and other homes are other installs.
  auto other = elsewhere.take();
  EXPECT_TRUE(other.ok()) << other.error();
  auto a = home_a.take();
  auto b = home_b.take();
  EXPECT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(fs::exists(dir.path() / "a/Library/Caches/Corvantis/installer/install.lock"));

  // Once the holder is gone the next one takes it over.
  held->reset();
  // The same copy that was refused succeeds now, so a refusal leaves nothing behind that blocks a
  // retry. Its id then replaces the old one in the file.
  auto next = second.take();
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(testsupport::read_text(file), "202\n");
}

TEST(InstallLock, AHolderThatHasNotNamedItselfIsWaitedForABitThenRefusedWithoutAName) {
  testsupport::TempDir dir("qb-lock");
  Copy copy(202, {{"CORVANTIS_SANDBOX", dir.path().string()}});
  const fs::path file = install_lock_path(build_paths(copy.env, ""));
  fs::create_directories(file.parent_path());
  // Locks the file directly with empty content, imitating a holder that has the lock but has not
  // yet written its id. The result must outlive the take() below, or there would be nothing to
  // wait for.
  auto silent = base::posix_file_ops().try_lock_file(file, "", 0644);
  ASSERT_TRUE(silent.ok() && silent->lock);
  const auto before = copy.env.fake_clock->now();
  auto refused = copy.take();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Another Quellbrook Setup is running; wait for it to finish or close it.");
  // Measured on the copy's fake clock, so the wait can be compared exactly.
  EXPECT_EQ(copy.env.fake_clock->now() - before, 200ms);
}

TEST(InstallLock, ALockThatCannotBeMadeSaysWhereAndWhy) {
  testsupport::TempDir dir("qb-lock");
  Copy copy(202, {{"CORVANTIS_SANDBOX", dir.path().string()}});
  // A regular file in the middle of the path keeps the installer folder from being created. The
  // error must not be busy, since no other install is running.
  testsupport::write_text(dir.path() / "cache/Corvantis", "a file where the cache folder belongs");
  auto failed = copy.take();
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.code(), base::ErrCode::busy);
  // Just the prefix is compared; the reason after the colon is left open.
  EXPECT_TRUE(failed.error().starts_with("the install lock " + dir.path().string() +
                                         "/cache/Corvantis/installer/install.lock: "))
      << failed.error();
}

}  // namespace
}  // namespace installer
