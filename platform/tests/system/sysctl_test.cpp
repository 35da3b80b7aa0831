/*
 * Tests the readers that turn a named system value into bytes, a number or text, and the Linux
 * source that answers macOS sysctl names from files under /proc, /sys and /etc. The plain tests
 * feed raw bytes through a fake source to check the readers alone. The LinuxTree tests write a
 * small file tree into a temporary directory and give its root to the source, so the results
 * depend on what the test wrote and not on the machine.
 */
#include "platform/system/sysctl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace platform {
namespace {
namespace fs = std::filesystem;
using std::string_literals::operator""s;

// An empty value counts as unreadable, the same as a missing one. The name with a NUL inside needs
// the s suffix, as a plain literal would end at the NUL.
TEST(SysctlBytes, FollowsSizeAndNameRules) {
  FakeSysctlSource src;
  src.set("k.value", "abcdef");
  src.set("k.empty", "");
  src.set("k.shrunk", "abc");
  src.set_reported_size("k.shrunk", 10);  // the value shrank between the two calls
  src.set("k.grown", "abcdefgh");
  src.set_reported_size("k.grown", 4);  // the value grew: only the announced size is read
  struct Case {
    std::string name;
    std::optional<std::string> want;
  } cases[] = {
      {"k.value", "abcdef"},  {"k.empty", std::nullopt}, {"k.shrunk", "abc"},
      {"k.grown", "abcd"},    {"k.missing", std::nullopt}, {"k.val\0ue"s, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sysctl_bytes(src, c.name), c.want) << c.name;
}

TEST(SysctlU64, ReadsFourOrEightBytesOnly) {
  FakeSysctlSource src;
  src.set_u32("n.four", 12);
  // This is 2^36, whose low 32 bits are all zero: a reader that took only four bytes would return
  // 0.
  src.set_u64("n.eight", 68719476736ull);
  src.set("n.two", "\x01\x02");
  src.set("n.five", "\x01\x02\x03\x04\x05");
  EXPECT_EQ(sysctl_u64(src, "n.four"), 12u);
  EXPECT_EQ(sysctl_u64(src, "n.eight"), 68719476736ull);
  // Other widths give nothing; they are not padded or cut to a number.
  EXPECT_EQ(sysctl_u64(src, "n.two"), std::nullopt);
  EXPECT_EQ(sysctl_u64(src, "n.five"), std::nullopt);
  EXPECT_EQ(sysctl_u64(src, "n.none"), std::nullopt);
}

// The cut at the NUL comes before the trim: "  Apple M1 \n\0junk" becomes "  Apple M1 \n" and then
// "Apple M1". A byte that is not UTF-8 turns into U+FFFD, and a value starting with NUL is an
// empty string, not a missing one.
TEST(SysctlString, StopsAtNulDecodesAndTrims) {
  FakeSysctlSource src;
  struct Case {
    std::string bytes;
    std::string want;
  } cases[] = {
      {"Apple M2 Pro\0"s, "Apple M2 Pro"},
      {"  Apple M1 \n\0junk"s, "Apple M1"},
      {"no terminator", "no terminator"},
      {"bad \xff byte\0"s, "bad \xEF\xBF\xBD byte"},
      {"\0after"s, ""},
      {"\xC2\xA0wide\xE2\x80\x83\0"s, "wide"},  // NBSP and EM SPACE are white space too
  };
  for (const auto& c : cases) {
    src.set("s", c.bytes);
    EXPECT_EQ(sysctl_string(src, "s"), c.want) << c.bytes;
  }
}

// A fake /proc and /sys tree for the Linux source.
class LinuxTree : public ::testing::Test {
 protected:
  void put(const std::string& rel, const std::string& text) {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // CPUs given the same core id and package are threads of one physical core.
  void cpu(unsigned n, unsigned core, unsigned pkg = 0) {
    const std::string d = "sys/devices/system/cpu/cpu" + std::to_string(n) + "/topology/";
    put(d + "core_id", std::to_string(core) + "\n");
    put(d + "physical_package_id", std::to_string(pkg) + "\n");
  }
  // A new source for every call, so no value kept by an earlier size query can hide a file the
  // test has since rewritten.
  std::optional<std::uint64_t> u64(const char* name) {
    LinuxSysctlSource src(root_);
    return sysctl_u64(src, name);
  }
  std::optional<std::string> str(const char* name) {
    LinuxSysctlSource src(root_);
    return sysctl_string(src, name);
  }
  testsupport::TempDir tmp_{"qb-sysctl"};
  // Initialized from tmp_, so it has to be declared after it.
  const fs::path root_ = tmp_.path();
};

TEST_F(LinuxTree, ProcessorBrandPrefersModelNameAndSkipsTheIndexLine) {
  put("proc/cpuinfo", "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i7  \n");
  EXPECT_EQ(str("machdep.cpu.brand_string"), "Intel(R) Core(TM) i7");
  // With no "model name", the "Hardware" line is used. "processor" holds just an index here, so
  // with that alone, as in the last case, there is no brand.
  put("proc/cpuinfo", "processor\t: 0\nBogoMIPS\t: 48.00\n\nHardware\t: BCM2835\n");
  EXPECT_EQ(str("machdep.cpu.brand_string"), "BCM2835");
  put("proc/cpuinfo", "processor\t: 0\nBogoMIPS\t: 48.00\n");
  EXPECT_EQ(str("machdep.cpu.brand_string"), std::nullopt);
}

TEST_F(LinuxTree, MemoryFiguresComeFromMeminfo) {
  put("proc/meminfo",
      "MemTotal:       16777216 kB\nMemFree:  1000 kB\nMemAvailable:    4194304 kB\n"
      "SwapTotal:       2097152 kB\nSwapFree:        1048576 kB\n");
  // 16777216 kB * 1024 = 17179869184 bytes. The level is the available share in percent: 4194304
  // of 16777216 kB is 25.
  EXPECT_EQ(u64("hw.memsize"), 17179869184ull);
  EXPECT_EQ(u64("kern.memorystatus_level"), 25u);
  LinuxSysctlSource src(root_);
  auto swap = sysctl_bytes(src, "vm.swapusage");
  ASSERT_TRUE(swap);
  ASSERT_GE(swap->size(), 24u);
  std::uint64_t used;
  // The used figure is the third 8-byte field, at offset 16: 2097152 - 1048576 = 1048576 kB, which
  // is 1073741824 bytes.
  std::memcpy(&used, swap->data() + 16, 8);
  EXPECT_EQ(used, 1073741824ull);
}

// A size query keeps the value it read for the same thread's next query of that source: the
// bytes then match the size even when the file changed in between, and another source (another
// root) never gets them.
TEST_F(LinuxTree, BytesFollowTheSizeQueryOfTheSameSourceOnly) {
  put("sys/devices/virtual/dmi/id/product_name", "First Model\n");
  testsupport::TempDir other_tmp{"qb-sysctl"};
  const fs::path other_root = other_tmp.path();
  fs::create_directories(other_root / "sys/devices/virtual/dmi/id");
  std::ofstream(other_root / "sys/devices/virtual/dmi/id/product_name") << "Other\n";

  LinuxSysctlSource src(root_), other(other_root);
  std::size_t len = 0;
  ASSERT_TRUE(src.query("hw.model", nullptr, &len));
  put("sys/devices/virtual/dmi/id/product_name", "Second Model, longer\n");
  // len is 12 here, the 11 characters of "First Model" and a NUL; the newline is not counted. The
  // longer second name would not fit.
  std::string got(len, '?');
  ASSERT_TRUE(src.query("hw.model", got.data(), &len));
  EXPECT_EQ(got, "First Model"s + '\0') << "the value the size was taken from";

  // Makes src keep a value again, so that the query on `other` has something it could wrongly pick
  // up.
  ASSERT_TRUE(src.query("hw.model", nullptr, &len));
  std::string from_other(64, '?');
  std::size_t other_len = from_other.size();
  ASSERT_TRUE(other.query("hw.model", from_other.data(), &other_len));
  EXPECT_EQ(from_other.substr(0, other_len), "Other"s + '\0') << "read from its own root";
}

TEST_F(LinuxTree, OsVersionFromOsReleaseElseKernel) {
  put("proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
  EXPECT_EQ(str("kern.osproductversion"), "6.1.0-18-amd64");
  // The kernel release file is still there, so the answer "12" shows that VERSION_ID wins over it.
  put("etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n");
  EXPECT_EQ(str("kern.osproductversion"), "12");
}

TEST_F(LinuxTree, CoresWithoutASplitAreAllPerformanceCores) {
  put("sys/devices/system/cpu/online", "0-3\n");
  // Four CPUs but only the core ids 0 and 1, so the count is 2. With a single kind of core, the
  // second level is absent, not 0.
  cpu(0, 0), cpu(1, 0), cpu(2, 1), cpu(3, 1);  // two cores, two threads each
  EXPECT_EQ(u64("hw.perflevel0.physicalcpu"), 2u);
  EXPECT_EQ(u64("hw.perflevel1.physicalcpu"), std::nullopt);
}

TEST_F(LinuxTree, HybridCoresSplitByAtomList) {
  put("sys/devices/system/cpu/online", "0-5\n");
  // CPUs 0-3 share the core ids 0 and 4, which makes two performance cores; CPUs 4 and 5 have ids
  // of their own, which makes two efficiency cores.
  cpu(0, 0), cpu(1, 0), cpu(2, 4), cpu(3, 4), cpu(4, 8), cpu(5, 9);
  put("sys/devices/cpu_atom/cpus", "4-5\n");
  put("sys/devices/cpu_core/cpus", "0-3\n");
  EXPECT_EQ(u64("hw.perflevel0.physicalcpu"), 2u);
  EXPECT_EQ(u64("hw.perflevel1.physicalcpu"), 2u);
}

TEST_F(LinuxTree, ArmCoresSplitByCapacity) {
  put("sys/devices/system/cpu/online", "0-5\n");
  for (unsigned c = 0; c < 6; ++c) {
    cpu(c, c);
    // The larger capacity marks the performance cores, whatever their numbering: CPUs 4 and 5 with
    // 1024 are level 0, the four with 446 are level 1.
    put("sys/devices/system/cpu/cpu" + std::to_string(c) + "/cpu_capacity", c < 4 ? "446\n" : "1024\n");
  }
  EXPECT_EQ(u64("hw.perflevel0.physicalcpu"), 2u);
  EXPECT_EQ(u64("hw.perflevel1.physicalcpu"), 4u);
}

TEST_F(LinuxTree, PressureLevelFromPsi) {
  // The levels are 1, 2 and 4, with no 3. The avg60 and avg300 figures stay at zero throughout, so
  // a reader that went by them would miss the rise.
  struct Case {
    const char* psi;
    std::optional<std::uint64_t> level;
  } cases[] = {
      {"some avg10=0.00 avg60=0.00 avg300=0.00 total=0\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=0\n", 1},
      {"some avg10=12.50 avg60=0.00 avg300=0.00 total=9\nfull avg10=2.00 avg60=0.00 avg300=0.00 total=1\n", 2},
      {"some avg10=40.00 avg60=0.00 avg300=0.00 total=9\nfull avg10=15.00 avg60=0.00 avg300=0.00 total=1\n", 4},
      {"garbage\n", std::nullopt},
  };
  for (const auto& c : cases) {
    put("proc/pressure/memory", c.psi);
    EXPECT_EQ(u64("kern.memorystatus_vm_pressure_level"), c.level) << c.psi;
  }
}

TEST_F(LinuxTree, MissingFilesAreUnreadable) {
  // The tree is empty, so known names fail for lack of their files, and "no.such" stands for a
  // name with no file behind it.
  for (const char* name : {"machdep.cpu.brand_string", "hw.memsize", "hw.model", "vm.swapusage",
                           "hw.perflevel0.physicalcpu", "kern.memorystatus_vm_pressure_level", "no.such"}) {
    LinuxSysctlSource src(root_);
    EXPECT_EQ(sysctl_bytes(src, name), std::nullopt) << name;
  }
}

}  // namespace
}  // namespace platform
