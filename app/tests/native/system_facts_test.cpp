#include "app/src/native/system_facts.h"

#include <gtest/gtest.h>

#include "app/src/native/webkit_floor.h"

namespace app {
namespace {
using std::string_literals::operator""s;
constexpr std::uint64_t kGiB = 1ull << 30;

TEST(ChipFamily, ReadsTheFirstAppleMNumber) {
  struct Case {
    const char* chip;
    const char* family;
  } cases[] = {
      {"Apple M1", "m1"},          {"Apple M2 Pro", "m2"},       {"Apple M4 Max", "m4"},
      {"apple m3 ultra", "m3"},    {"Apple M10", "m5+"},         {"Apple M5", "m5+"},
      {"Apple M0", "m0"},          {"Apple M", "unknown"},       {"Apple Mx1", "unknown"},
      {"Intel(R) Core(TM) i9", "unknown"}, {"", "unknown"},      {"Apple M99999999999", "unknown"},
      {"Apple M4294967295", "m5+"}, {"Apple M4294967296", "unknown"}, {"x APPLE M2 then Apple M3", "m2"},
  };
  for (const auto& c : cases) EXPECT_EQ(chip_family(c.chip), c.family) << c.chip;
}

TEST(MemoryRounding, RoundsToTheNearestGiB) {
  struct Case {
    std::uint64_t bytes;
    std::uint64_t gb;
  } cases[] = {
      {17179869184ull, 16}, {17716740096ull, 17}, {17716740095ull, 16}, {536870911ull, 0},
      {536870912ull, 1},    {0, 0},               {UINT64_MAX, 1ull << 34},
  };
  for (const auto& c : cases) EXPECT_EQ(mem_gb_of(c.bytes), c.gb) << c.bytes;
}

TEST(SimulatedMemory, AcceptsOneTo1024WholeGiB) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::uint64_t> bytes;
  } cases[] = {
      {"64", 64 * kGiB}, {"+8", 8 * kGiB},    {"1", kGiB},           {"1024", 1024 * kGiB},
      {"0", {}},         {"1025", {}},        {"letters", {}},       {" 64", {}},
      {"64 ", {}},       {"-4", {}},          {"", {}},              {std::nullopt, {}},
      {"6\xff", {}},     {"99999999999999999999999", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(simulated_mem_bytes(c.value), c.bytes) << c.value.value_or("<unset>");
}

class FactsFromSource : public ::testing::Test {
 protected:
  void SetUp() override {
    src.set("machdep.cpu.brand_string", "Apple M2 Pro\0"s);
    src.set_u64("hw.memsize", 17179869184ull);
    src.set("hw.model", "Mac14,9\0"s);
    src.set("kern.osproductversion", "14.4.1\0"s);
    src.set_u32("hw.perflevel0.physicalcpu", 8);
    src.set_u32("hw.perflevel1.physicalcpu", 4);
  }
  platform::FakeSysctlSource src;
};

TEST_F(FactsFromSource, ReadsEveryField) {
  const SystemFacts f = read_system_facts(src, {}, "18615.1.26");
  EXPECT_EQ(f.chip, "Apple M2 Pro");
  EXPECT_EQ(f.chip_family, "m2");
  EXPECT_EQ(f.model, "Mac14,9");
  EXPECT_EQ(f.mem_bytes, 17179869184ull);
  EXPECT_EQ(f.mem_gb, 16u);
  EXPECT_EQ(f.macos, "14.4.1");
  EXPECT_EQ(f.perf_cores, 8u);
  EXPECT_EQ(f.eff_cores, 4u);
  EXPECT_EQ(f.arch, "aarch64");
  EXPECT_EQ(f.webkit, "18615.1.26");
}

TEST_F(FactsFromSource, UnreadableValuesTakeTheirDefaults) {
  platform::FakeSysctlSource empty;
  empty.set("hw.perflevel0.physicalcpu", "\x08\x00"s);  // 2 bytes: not a number
  const SystemFacts f = read_system_facts(empty, {}, "");
  EXPECT_EQ(f.chip, "unknown");
  EXPECT_EQ(f.chip_family, "unknown");
  EXPECT_EQ(f.model, "");
  EXPECT_EQ(f.mem_bytes, 0u);
  EXPECT_EQ(f.macos, "");
  EXPECT_EQ(f.perf_cores, 0u);
  EXPECT_EQ(f.eff_cores, 0u);
  EXPECT_EQ(f.webkit, "");
}

TEST_F(FactsFromSource, TestSwitchesReplaceMemoryAndEngineVersion) {
  SystemFacts f = read_system_facts(src, {"64", "612.1.15"}, "18615.1.26");
  EXPECT_EQ(f.mem_bytes, 68719476736ull);
  EXPECT_EQ(f.mem_gb, 64u);
  EXPECT_EQ(f.webkit, "612.1.15");
  EXPECT_EQ(webkit_branch(f.webkit), 612u);

  // Values the switches do not accept leave the machine's own figures.
  f = read_system_facts(src, {"2000", "12.1"}, "18615.1.26");
  EXPECT_EQ(f.mem_gb, 16u);
  EXPECT_EQ(f.webkit, "18615.1.26");
}

TEST(FactsJson, MetaFormKeepsFieldOrderValueFormSortsKeys) {
  SystemFacts f;
  f.chip = "Apple \"M2\" <Pro>";
  f.chip_family = "m2";
  f.model = "Mac14,9";
  f.mem_bytes = 17179869184ull;
  f.mem_gb = 16;
  f.macos = "14.4";
  f.perf_cores = 8;
  f.eff_cores = 4;
  f.webkit = "";
  EXPECT_EQ(system_facts_json(f),
            "{\"chip\":\"Apple \\\"M2\\\" <Pro>\",\"chip_family\":\"m2\",\"model\":\"Mac14,9\","
            "\"mem_bytes\":17179869184,\"mem_gb\":16,\"macos\":\"14.4\",\"perf_cores\":8,\"eff_cores\":4,"
            "\"arch\":\"aarch64\",\"webkit\":\"\"}");
  EXPECT_EQ(serialize_system_facts(f).dump(),
            "{\"arch\":\"aarch64\",\"chip\":\"Apple \\\"M2\\\" <Pro>\",\"chip_family\":\"m2\",\"eff_cores\":4,"
            "\"macos\":\"14.4\",\"mem_bytes\":17179869184,\"mem_gb\":16,\"model\":\"Mac14,9\",\"perf_cores\":8,"
            "\"webkit\":\"\"}");
  EXPECT_EQ(nlohmann::json::parse(system_facts_json(f)), serialize_system_facts(f));
}

TEST(MemoryPressureReading, MapsLevelsAndSwapRecord) {
  struct Case {
    std::optional<std::uint32_t> level;
    std::optional<std::string> swap;
    std::optional<std::uint32_t> free;
    std::string json;
  } cases[] = {
      {2, std::string(16, '\0') + "\x05" + std::string(7, '\0') + std::string(8, '\0'), 42,
       R"({"free_pct":42,"pressure":"warn","swap_used_bytes":5})"},
      {4, std::string(24, '\0'), std::nullopt, R"({"free_pct":null,"pressure":"critical","swap_used_bytes":0})"},
      {1, std::string(23, '\0'), 90, R"({"free_pct":90,"pressure":"normal","swap_used_bytes":null})"},
      {3, std::nullopt, 90, R"({"free_pct":90,"pressure":"normal","swap_used_bytes":null})"},
      {std::nullopt, std::nullopt, std::nullopt, R"({"free_pct":null,"pressure":"normal","swap_used_bytes":null})"},
  };
  for (const auto& c : cases) {
    platform::FakeSysctlSource src;
    if (c.level) src.set_u32("kern.memorystatus_vm_pressure_level", *c.level);
    if (c.swap) src.set("vm.swapusage", *c.swap);
    if (c.free) src.set_u32("kern.memorystatus_level", *c.free);
    EXPECT_EQ(serialize_memory_pressure(memory_pressure(src)).dump(), c.json) << c.json;
  }
}

}  // namespace
}  // namespace app
