/*
 * Exercises the real system environment, the fake one and the forwarding wrapper through the calls
 * they share. The system tests ask the machine they run on, so they mostly compare shapes and
 * relations instead of fixed values, and some start real processes. The fake is set up through its
 * fields, answers from them and records what it was asked. The forwarding test wraps a fake, which
 * lets it tell an overridden call from one that was passed on.
 */
#include "platform/env/env.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/env/fake_env.h"
#include "platform/env/forwarding_env.h"
#include "platform/system/disks.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace {

using platform::DiskInfo;

base::ProcessRequest request_of(std::vector<std::string> argv, std::optional<std::chrono::nanoseconds> limit = {}) {
  base::ProcessRequest req;
  req.argv = std::move(argv);
  req.time_limit = limit;
  return req;
}
using platform::MountEntry;

TEST(Mounts, TheMountTableIsReadWithEscapesAndWithoutPseudoFileSystems) {
  // The mount point is the fifth field and the type follows the lone dash. The optional fields
  // before the dash vary in number (none for /proc, one for /, two for /run), so the type has no
  // fixed column. "\040" is the octal escape for a blank. The last two lines, one malformed and
  // one without a type, must be skipped without losing the others.
  const std::string table =
      "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
      "25 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "26 25 0:22 / /sys rw - sysfs sysfs rw\n"
      "27 25 0:5 / /dev rw - devtmpfs udev rw\n"
      "28 26 0:23 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
      "30 25 0:25 / /run rw,nosuid shared:5 master:1 - tmpfs tmpfs rw\n"
      "31 25 8:2 / /mnt/My\\040Disk rw - xfs /dev/sda2 rw\n"
      "32 25 0:40 / /var/lib/docker/overlay2/x/merged rw - overlay overlay rw\n"
      "garbage line\n"
      "33 25 0:41 / /no-type rw -\n";
  // The table's order is kept, and tmpfs and overlay do not count as pseudo file systems.
  const std::vector<MountEntry> want = {{"/", "ext4"},
                                        {"/run", "tmpfs"},
                                        {"/mnt/My Disk", "xfs"},
                                        {"/var/lib/docker/overlay2/x/merged", "overlay"}};
  EXPECT_EQ(platform::parse_mountinfo(table), want);
}

TEST(SystemEnv, ReportsThisMachinesFactsInTheirShapes) {
  auto& env = platform::system_env();
  EXPECT_GT(env.cpu().logical_cores, 0u);
  EXPECT_GT(env.memory_bytes().value_or(0), 0u);
  EXPECT_FALSE(env.host_name().value_or("").empty());
  const auto exe = env.executable_path();
  ASSERT_TRUE(exe.has_value());
  // This is the test program's own file name, so renaming the build target means changing it here.
  EXPECT_EQ(exe->filename(), "platform_env_test");
  EXPECT_TRUE(env.user_home().has_value());
  unsigned char bytes[16] = {0};
  EXPECT_TRUE(env.random_bytes(bytes, sizeof bytes));

  const auto disks = env.disks();
  ASSERT_FALSE(disks.empty());
  for (const auto& d : disks) {
    EXPECT_FALSE(platform::is_pseudo_fs(d.fs_type)) << d.mount_point;
    EXPECT_GT(d.total_bytes, 0u) << d.mount_point;
  }
  bool has_loopback = false;
  for (const auto& a : env.interface_addresses()) has_loopback = has_loopback || (a.loopback && a.address == "127.0.0.1");
  EXPECT_TRUE(has_loopback);
}

TEST(SystemEnv, APathThatDoesNotExistYetIsMeasuredAtItsNearestFolder) {
  testsupport::TempDir dir("qb-env");
  auto& env = platform::system_env();
  const auto here = env.disk_space(dir.path());
  const auto later = env.disk_space(dir.path() / "not" / "yet" / "there");
  ASSERT_TRUE(here && later);
  // Total sizes are compared because free space can change between the two calls.
  EXPECT_EQ(here->total_bytes, later->total_bytes);
  EXPECT_GT(later->total_bytes, 0u);
  EXPECT_EQ(platform::nearest_existing(dir.path() / "a" / "b"), dir.path());
}

TEST(SystemEnv, RunsProgramsByArgvWithinTheirLimit) {
  auto& env = platform::system_env();
  auto r = env.run_program(request_of({"sh", "-c", "printf 'M2 Pro'; exit 3"}));
  ASSERT_TRUE(r.ok());
  // A program that ran and exited with 3 is a successful result; only the status tells of its
  // failure.
  EXPECT_EQ(r->status, 3);
  EXPECT_EQ(r->out, "M2 Pro");
  auto limited = env.run_program(request_of({"sleep", "30"}, std::chrono::milliseconds(100)));
  EXPECT_EQ(limited.code(), base::ErrCode::timeout);
}

// An app runs when a process of this user runs its bundle's program; the answer follows the
// process table from one call to the next.
TEST(SystemEnv, TellsWhetherAnAppBundlesProgramRuns) {
  auto& env = platform::system_env();
  testsupport::TempDir dir("qb-app-running");
  const std::filesystem::path bundle = dir.path() / "Stand-in.app";
  const std::filesystem::path program = bundle / "Contents" / "MacOS" / "stand-in";
  std::filesystem::create_directories(program.parent_path());
  // A copy of sleep inside the bundle gives the process an executable path below the bundle, which
  // the lookup has to find.
  std::filesystem::copy_file("/bin/sleep", program);
  EXPECT_FALSE(env.app_running(bundle));
  EXPECT_FALSE(env.app_running(dir.path() / "Missing.app"));
  auto started = base::start_in_new_session({program.string(), "30"}, "/");
  ASSERT_TRUE(started.ok()) << started.error();
  // Polled, since the new program may not show in the process table at once.
  EXPECT_TRUE(testsupport::eventually([&] { return env.app_running(bundle); }));
  ::kill(*started, SIGKILL);
  // The child is reaped only after this check, so a killed process that still has its table entry
  // must already count as not running.
  EXPECT_TRUE(testsupport::eventually([&] { return !env.app_running(bundle); }));
  (void)::waitpid(*started, nullptr, 0);
}

TEST(ForwardingEnv, ATestOverridesOneCallAndEverythingElseReachesTheTarget) {
  platform::FakeEnv fake;
  fake.host = "real-host";
  fake.vars["CORVANTIS_SANDBOX"] = "/tmp/sb";
  // The inherited constructor takes the target; host_name is the one call that does not reach it.
  struct NoHost : platform::ForwardingEnv {
    using ForwardingEnv::ForwardingEnv;
    std::optional<std::string> host_name() override { return std::nullopt; }
  } env(fake);
  EXPECT_EQ(env.host_name(), std::nullopt);
  EXPECT_EQ(env.env_var("CORVANTIS_SANDBOX"), "/tmp/sb");
  // HOME is not set in the fake, so an empty answer shows that the real environment is not
  // consulted.
  EXPECT_EQ(env.env_var("HOME"), std::nullopt);
  EXPECT_EQ(env.clock(), fake.fake_clock);
  EXPECT_TRUE(env.open_url("https://example.com/"));
  EXPECT_EQ(fake.opened(), std::vector<std::string>{"https://example.com/"});
}

TEST(FakeEnv, RecordsWhatTheCodeAskedOfTheSystemAndAnswersAsScripted) {
  platform::FakeEnv env;
  env.disk_list = {DiskInfo{"/", "ext4", 100'000'000'000, 40'000'000'000},
                   DiskInfo{"/Volumes/Data", "apfs", 500'000'000'000, 1'000'000'000}};
  // The longest mount point that is a text prefix of the path, as the probe reads disks.
  EXPECT_EQ(env.disk_space("/Volumes/Data2/models")->total_bytes, 500'000'000'000u);
  // Only "/" is a prefix here, so the first disk answers. A relative path matches no mount point
  // and gets nothing.
  EXPECT_EQ(env.disk_space("/Users/a")->total_bytes, 100'000'000'000u);
  EXPECT_FALSE(env.disk_space("relative").has_value());

  // Without a handler the fake knows no programs. The failed call is recorded all the same, which
  // makes the count below 2.
  EXPECT_EQ(env.run_program(request_of({"sysctl", "-n", "machdep.cpu.brand_string"})).code(),
            base::ErrCode::not_found);
  env.program_handler = [](const base::ProcessRequest& req) -> base::Result<base::ProcessOutput> {
    base::ProcessOutput out;
    out.status = 0;
    out.out = "Apple M2 Pro\n";
    return out;
  };
  EXPECT_EQ(env.run_program(request_of({"sysctl", "-n", "machdep.cpu.brand_string"}))->out, "Apple M2 Pro\n");
  EXPECT_EQ(env.programs_run().size(), 2u);
  env.alert_answer = "OK";
  EXPECT_EQ(env.show_critical_alert("Title", "Message", {"OK"}), "OK");
  ASSERT_EQ(env.alerts().size(), 1u);
  EXPECT_EQ(env.alerts()[0].message, "Message");

  // State files through the Env's steps.
  testsupport::TempDir dir("qb-fake-env");
  ASSERT_TRUE(env.replace_file(dir.path() / "a.json", "{}", dir.path() / "a.tmp").ok());
  EXPECT_EQ(testsupport::read_text(dir.path() / "a.json"), "{}");
}

}  // namespace
