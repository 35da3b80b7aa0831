/*
 * Checks how the installer describes the machine it runs on: processor and chip generation, system
 * version text, graphics cards, memory and disk figures. Tables of inputs go straight into the
 * parsing helpers, while the disk tests build real folders and swap the mount list of a fake
 * environment. The fixture with a fake sysctl runs the whole probe over fixed facts and a fake
 * clock, so that exact values and the deadline can be checked. The two tests named for this
 * machine use the real environment and compare with what the system itself reports.
 */
#include "installer/src/probe/system_probe.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>

#include "installer/src/manifest/manifest_writer.h"
#include "installer/src/probe/disk_space.h"
#include "installer/src/probe/run_with_timeout.h"
#include "installer/tests/support/fake_sysctl.h"
#include "platform/env/fake_env.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace installer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The whole run of digits is read, so "M10" gives 10 and not 1, and a later "M3" changes nothing.
// In the Intel text the M of "(TM)" has no blank before it, so no number is found there.
TEST(AppleGeneration, IsTheNumberRightAfterTheFirstBlankCapitalM) {
  struct Case {
    const char* brand;
    std::optional<std::uint32_t> gen;
  } cases[] = {
      {"Apple M2 Pro", 2},
      {"Apple M10", 10},
      {"Apple M1 Max M3", 1},
      {"Apple M4294967295", 4294967295u},
      {"Apple M4294967296", std::nullopt},  // does not fit 32 bits
      {"Apple M", std::nullopt},
      {"Apple Mx2", std::nullopt},
      {"AppleM2", std::nullopt},
      {"Intel(R) Core(TM) i9-9880H CPU @ 2.30GHz", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(apple_generation(c.brand), c.gen) << c.brand;
}

// 10.15.7, 10.10.5 and 10.16 also begin with 10.1, so the longer beginnings have to win over Puma.
// A version without a known name keeps the blank after it, as in "MacOS 14.5 ", and a missing
// version leaves two blanks in a row.
TEST(LongOsVersion, NamesTheReleaseByTheBeginningOfTheVersion) {
  struct Case {
    std::optional<std::string> version;
    const char* text;
  } cases[] = {
      {"14.0", "MacOS 14.0 Sonoma"},         {"14.0.1", "MacOS 14.0.1 Sonoma"},
      {"14.5", "MacOS 14.5 "},               {"11.2.3", "MacOS 11.2.3 Big Sur"},
      {"10.16", "MacOS 10.16 Big Sur"},      {"11.3", "MacOS 11.3 "},
      {"10.15.7", "MacOS 10.15.7 Catalina"}, {"10.10.5", "MacOS 10.10.5 Yosemite"},
      {"10.1", "MacOS 10.1 Puma"},           {"10.9", "MacOS 10.9 Mavericks"},
      {"10.6.8", "MacOS 10.6.8 Snow Leopard"}, {"12", "MacOS 12 "},
      {std::nullopt, "MacOS  "},
  };
  for (const auto& c : cases) EXPECT_EQ(long_os_version(c.version), c.text) << c.version.value_or("(none)");
}

// The second field is divided by 1024 and rounded to one decimal: 24564 / 1024 is 23.99, which
// becomes 24.0, and 1536 gives 1.5. Blanks around the name are dropped, a third field is ignored,
// and text that is no number leaves the memory empty.
TEST(NvidiaLines, GiveTheNameAndTheMemoryInGbWhenItIsANumber) {
  struct Case {
    const char* line;
    const char* name;
    std::optional<double> vram;
  } cases[] = {
      {"NVIDIA GeForce RTX 4090, 24564", "NVIDIA GeForce RTX 4090", 24.0},
      {" NVIDIA GB10 , [N/A]", "NVIDIA GB10", std::nullopt},
      {"NVIDIA A100, 81920, 535.1", "NVIDIA A100", 80.0},
      {"Tesla T4", "Tesla T4", std::nullopt},
      {"X, 1536", "X", 1.5},
  };
  for (const auto& c : cases) {
    const GpuInfo g = parse_nvidia_line(c.line);
    EXPECT_EQ(g.name, c.name) << c.line;
    EXPECT_EQ(g.vram_gb, c.vram) << c.line;
  }
}

TEST(GpuLists, AGb10OrDgxIsUnifiedMemoryAndTheReleaseFileAloneMarksDgx) {
  Profile p;
  p.ram_gb = 119.7;
  // The flag is false here, so the name alone marks the machine. The line gives no memory, so the
  // GPU takes over ram_gb, 119.7.
  apply_gpu_list(p, {parse_nvidia_line("NVIDIA GB10, [N/A]")}, false);
  EXPECT_TRUE(p.is_dgx);
  EXPECT_EQ(p.gpus, (std::vector<GpuInfo>{{"NVIDIA GB10", 119.7}}));

  Profile q;
  q.ram_gb = 64;
  // Now the flag alone marks the machine. It does not make the card's memory unified: the unknown
  // figure stays empty and the 64 GB are not borrowed.
  apply_gpu_list(q, {parse_nvidia_line("Tesla T4, [N/A]")}, true);
  EXPECT_TRUE(q.is_dgx);
  EXPECT_EQ(q.gpus, (std::vector<GpuInfo>{{"Tesla T4", std::nullopt}}));

  Profile r;
  apply_gpu_list(r, {parse_nvidia_line("NVIDIA RTX 4090, 24564")}, false);
  EXPECT_FALSE(r.is_dgx);
}

TEST(Memory, IsCountedInBinaryGigabytesToOneDecimal) {
  EXPECT_EQ(binary_gb(17179869184ull), 16.0);
  EXPECT_EQ(binary_gb(8589934592ull), 8.0);
  // 7.6 times 1073741824 is 8160437862.4, so this input lies just under 7.6 and must be rounded;
  // cutting after one decimal would give 7.5.
  EXPECT_EQ(binary_gb(8160437862ull), 7.6);
  EXPECT_EQ(binary_gb(0), 0.0);
}

// Data and Data2 share a beginning, which the text-prefix case depends on, and the link leads to
// Data, so its path matches that disk only after it has been resolved.
class DiskSpaceFor : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root.path() / "Data");
    fs::create_directories(root.path() / "Data2");
    fs::create_directory_symlink(root.path() / "Data", root.path() / "link");
  }
  testsupport::TempDir root{"qb-disks"};
  platform::FakeEnv env;
};

TEST_F(DiskSpaceFor, TakesTheLongestMountPointThatPrefixesTheTextOfTheNearestExistingFolder) {
  // Links in the probed path are resolved before the comparison. If the temporary folder itself
  // lay behind a link, mount points built from the unresolved root would not match.
  const std::string r = fs::canonical(root.path()).string();
  // Disk figures count in units of 1,000,000,000 bytes, unlike memory: 123,456,789,012 gives
  // 123.5, and 250,049,999,999 stays just below the half and gives 250.0.
  const std::vector<platform::DiskInfo> disks = {
      {"/", "ext4", 1'000'000'000'000, 250'049'999'999},
      {r + "/Data", "xfs", 2'000'000'000'000, 123'456'789'012},
      {r + "/Data", "tmpfs", 5'000'000'000, 5'000'000'000},  // as long: the first one stays
  };
  // "/Data2/models" starts with the text "/Data" after the root and so gets that disk.
  // "/elsewhere" does not exist, so the search climbs to the root folder, which only "/" matches.
  // Without a matching mount point, or with an empty list, both figures stay empty.
  struct Case {
    std::string path;
    std::vector<platform::DiskInfo> disks;
    DiskFigures figures;
  } cases[] = {
      {r + "/Data/models", disks, {123.5, 2000.0}},
      {r + "/Data/a/b/c", disks, {123.5, 2000.0}},  // not there yet: its nearest existing folder
      {r + "/link/models", disks, {123.5, 2000.0}},  // links resolved
      {r + "/Data2/models", disks, {123.5, 2000.0}},  // text prefix, not path parts
      {r + "/elsewhere", disks, {250.0, 1000.0}},
      {r + "/Data", {{"/nowhere", "ext4", 1, 1}}, {}},
      {r + "/Data", {}, {}},
  };
  for (const auto& c : cases) {
    env.disk_list = c.disks;
    EXPECT_EQ(disk_space_for(env, c.path), c.figures) << c.path;
  }
}

TEST(DiskSpaceOnThisMachine, MeasuresAFolderThatDoesNotExistYetOnItsAncestorsDisk) {
  testsupport::TempDir root{"qb-disk-here"};
  platform::Env& env = platform::system_env();
  const DiskFigures here = disk_space_for(env, root.path().string());
  ASSERT_TRUE(here.free_gb && here.total_gb);
  EXPECT_GE(*here.total_gb, *here.free_gb);
  const DiskFigures later = disk_space_for(env, (root.path() / "not/yet/models").string());
  // The size of a disk does not move between the two calls and can be compared exactly, unlike the
  // free space below.
  EXPECT_EQ(later.total_gb, here.total_gb);
  ASSERT_TRUE(later.free_gb);
  EXPECT_NEAR(*later.free_gb, *here.free_gb, 0.5);  // other programs write meanwhile
}

// The probe over fixed facts, with a fake "sysctl" first on PATH.
class ProbeWithFakeSysctl : public ::testing::Test {
 protected:
  void SetUp() override {
    // The blanks and the line break are there to be trimmed: the tests expect "Fake CPU".
    env.cpu_info = {"  Fake CPU\n", 8};
    env.memory = 17179869184ull;
    env.os_version = "14.5";
    env.host = "mini";
    env.disk_list = {{"/", "ext4", 994'662'584'320, 512'000'000'000}};
    // Programs are really started, so the fake sysctl is found through PATH like the real one,
    // while env still records what was asked for.
    env.program_handler = [](const base::ProcessRequest& req) { return base::run_process(req); };
    paths.models = (root.path() / "models").string();
  }
  // Runs the probe to its end. A failure is reported here and an empty Profile returned, so the
  // caller's checks fail too and nothing reads the value of a failed result.
  Profile probe() {
    auto r = runtime.block_on(probe_profile(runtime, env, paths));
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : Profile{};
  }
  installertest::FakeSysctl sysctl;  // before the runtime's threads
  testsupport::TempDir root{"qb-probe"};
  // Declared before the runtime, which takes its clock from env. Members are destroyed in reverse
  // order, so env is still there while the runtime shuts down.
  platform::FakeEnv env;
  base::async::TaskRunner runtime{{.workers = 2, .blocking_threads = 2, .clock = env.fake_clock}};
  Paths paths;
};

TEST_F(ProbeWithFakeSysctl, AnAppleChipNamesTheProcessorItsGenerationAndOneUnifiedGpu) {
  sysctl.answer("Apple M2 Pro\n");
  const Profile p = probe();
  // Compares the whole text, so a renamed, added or dropped key fails here. The GPU's 16.0 is the
  // machine's memory, and 994,662,584,320 bytes give the 994.7.
  EXPECT_EQ(profile_to_json(p).dump(),
            R"({"appleChip":"Apple M2 Pro","appleGen":2,"arch":"aarch64","cores":8,"cpu":"Apple M2 Pro",)"
            R"("diskFreeGb":512.0,"diskTotalGb":994.7,"gpus":[{"name":"Apple M2 Pro GPU","vramGb":16.0}],)"
            R"("hostname":"mini","isDgx":false,"os":"macos","osVersion":"MacOS 14.5 ","ramGb":16.0})");
  EXPECT_EQ(sysctl.calls(), (std::vector<std::string>{"-n machdep.cpu.brand_string"}));
  EXPECT_EQ(env.programs_run(), (std::vector<std::vector<std::string>>{{"sysctl", "-n", "machdep.cpu.brand_string"}}));
}

// Whatever sysctl prints is taken as the chip, without a check for Apple's name. Only the
// generation depends on the form of the text.
TEST_F(ProbeWithFakeSysctl, AnotherBrandStillBecomesTheChipAndItsGpuWithoutAGeneration) {
  sysctl.answer("Intel(R) Core(TM) i9-9880H CPU @ 2.30GHz");
  const Profile p = probe();
  EXPECT_EQ(p.apple_chip, "Intel(R) Core(TM) i9-9880H CPU @ 2.30GHz");
  EXPECT_EQ(p.cpu, *p.apple_chip);
  EXPECT_EQ(p.apple_gen, std::nullopt);
  EXPECT_EQ(p.gpus, (std::vector<GpuInfo>{{"Intel(R) Core(TM) i9-9880H CPU @ 2.30GHz GPU", 16.0}}));
}

// With no answer from sysctl the processor text falls back to the trimmed cpu_info, and without a
// chip no GPU is made up. The single call shows that the failure is not retried.
TEST_F(ProbeWithFakeSysctl, AFailingSysctlLeavesTheProcessorTextAndNoAppleFields) {
  sysctl.fail();
  const Profile p = probe();
  EXPECT_EQ(p.cpu, "Fake CPU");
  EXPECT_EQ(p.cores, 8u);
  EXPECT_FALSE(p.apple_chip || p.apple_gen);
  EXPECT_TRUE(p.gpus.empty());
  EXPECT_FALSE(p.is_dgx);
  EXPECT_EQ(sysctl.calls().size(), 1u);
}

TEST_F(ProbeWithFakeSysctl, ASysctlThatOverrunsItsDeadlineIsKilledAndIgnored) {
  sysctl.hang();
  auto h = runtime.spawn(probe_profile(runtime, env, paths));
  // Waits for the fake to log its call, so that the clock moves while the program is running and
  // not before it has started.
  ASSERT_TRUE(testsupport::eventually([&] { return sysctl.calls().size() == 1; }));
  env.fake_clock->advance(700ms);
  EXPECT_FALSE(h.wait_for(100ms).has_value());  // still within its 0.8 s
  // 700 and 101 make 801 ms, just past the 800 ms limit.
  env.fake_clock->advance(101ms);
  const auto r = h.wait_for(10s);
  ASSERT_TRUE(r && r->ok());
  EXPECT_EQ((*r)->cpu, "Fake CPU");
  EXPECT_FALSE((*r)->apple_chip);
  EXPECT_TRUE((*r)->gpus.empty());
}

TEST_F(ProbeWithFakeSysctl, RunWithTimeoutGivesTrimmedOutputOnlyForASuccessfulExit) {
  const auto run = [&](std::string program, std::vector<std::string> args) {
    auto r = runtime.block_on(run_with_timeout(runtime, env, std::move(program), std::move(args), 5s));
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::nullopt;
  };
  EXPECT_EQ(run("printf", {"\\t Apple M3 \\n\\n"}), "Apple M3");
  EXPECT_EQ(run("printf", {"\\xff\\xfe"}), "\xEF\xBF\xBD\xEF\xBF\xBD");  // replaced, not dropped
  // Empty output of a successful run is an empty string, which callers can tell from the nullopt
  // of a failed one.
  EXPECT_EQ(run("printf", {""}), "");
  EXPECT_EQ(run("sh", {"-c", "echo out; exit 3"}), std::nullopt);
  // A program that cannot be started counts as "no output" and not as an error: the helper above
  // still expects r.ok().
  EXPECT_EQ(run("qb-no-such-program", {}), std::nullopt);
}

TEST(ProbeOnThisMachine, ReadsLinuxFactsUnderTheEditionsIdentityAndNoAppleFields) {
  testsupport::TempDir root{"qb-probe-here"};
  base::async::TaskRunner runtime{{.workers = 2, .blocking_threads = 2, .clock = base::real_clock()}};
  platform::Env& env = platform::system_env();
  Paths paths;
  paths.models = (root.path() / "models").string();
  auto r = runtime.block_on(probe_profile(runtime, env, paths));
  ASSERT_TRUE(r.ok());
  const Profile& p = *r;
  // The system, the architecture and the version text are given as a Mac's even though this runs
  // on Linux; host name, cores and memory are the real ones.
  EXPECT_EQ(p.os, "macos");
  EXPECT_EQ(p.arch, "aarch64");
  EXPECT_TRUE(p.os_version.starts_with("MacOS ")) << p.os_version;
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(p.hostname, u.nodename);
  EXPECT_EQ(p.cores, static_cast<std::size_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_GT(p.ram_gb, 0.0);
  EXPECT_EQ(p.ram_gb, binary_gb(*env.memory_bytes()));
  // Linux's sysctl knows no machdep.cpu.brand_string.
  EXPECT_FALSE(p.apple_gen || p.apple_chip);
  EXPECT_TRUE(p.gpus.empty());
  EXPECT_FALSE(p.is_dgx);
  EXPECT_TRUE(p.disk_free_gb && p.disk_total_gb);
}

}  // namespace
}  // namespace installer
