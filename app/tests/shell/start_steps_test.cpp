/*
 * Tests the steps taken at app start: finding a port for the page server, making the page token,
 * reading the self-test switch, and writing the start line and the notes on test switches. The
 * port search runs against a scripted bind and a fake clock, so its retries take no real time and
 * can be counted and timed exactly. Log output is read back through LogCapture, which has to be
 * created before the step it watches.
 */
#include "app/src/shell/start_steps.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>

#include "app/tests/shell/log_capture.h"
#include "platform/env/fake_env.h"

namespace app {
namespace {
using Lines = std::vector<std::string>;

// A bind that fails for the ports and attempts a test chooses.
struct FakeBinds {
  std::function<bool(std::uint16_t port, int attempt_on_port)> free;
  std::vector<std::uint16_t> tried;
  // The returned function holds this, so the FakeBinds must outlive it.
  PageBindFn fn() {
    return [this](std::uint16_t port) -> base::Result<std::shared_ptr<base::http::Server>> {
      // Counts the earlier tries on the same port, so the first try is attempt 0.
      int attempt = 0;
      for (auto p : tried) attempt += p == port;
      tried.push_back(port);
      if (!free(port, attempt)) return base::err("Address already in use (os error 98)");
      return std::shared_ptr<base::http::Server>();
    };
  }
};

TEST(PagePortSearch, FirstPortFreeIsTakenAtOnce) {
  testing::LogCapture log;
  platform::FakeEnv env;
  base::FakeClock& clock = *env.fake_clock;
  const auto t0 = clock.now();
  FakeBinds binds{[](std::uint16_t, int) { return true; }, {}};
  auto found = search_page_port(env, binds.fn());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->port, 47321);
  EXPECT_EQ(clock.now(), t0);
  EXPECT_TRUE(log.lines().empty());
}

TEST(PagePortSearch, FirstPortTriedTwelveTimesThenTheNextWithAWarning) {
  testing::LogCapture log;
  platform::FakeEnv env;
  base::FakeClock& clock = *env.fake_clock;
  const auto t0 = clock.now();
  FakeBinds binds{[](std::uint16_t port, int) { return port == 47322; }, {}};
  auto found = search_page_port(env, binds.fn());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->port, 47322);
  EXPECT_EQ(std::count(binds.tried.begin(), binds.tried.end(), 47321), 12);
  EXPECT_EQ(binds.tried.back(), 47322);
  // Twelve tries leave eleven gaps, and 11 x 250 ms is the 2750 ms the fake clock has moved.
  EXPECT_EQ(clock.now() - t0, std::chrono::milliseconds(2750));
  EXPECT_EQ(log.lines(), (Lines{"WARNING: port 47321 was taken \u2014 serving on 47322; this origin has its own "
                                "(empty) model cache and run history"}));
}

TEST(PagePortSearch, FirstPortFreedDuringTheRetriesIsTakenWithoutWarning) {
  testing::LogCapture log;
  platform::FakeEnv env;
  // Attempts count from 0, so attempt 5 is the sixth try and tried ends up with six entries.
  FakeBinds binds{[](std::uint16_t port, int attempt) { return port == 47321 && attempt == 5; }, {}};
  auto found = search_page_port(env, binds.fn());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->port, 47321);
  EXPECT_EQ(binds.tried.size(), 6u);
  EXPECT_TRUE(log.lines().empty());
}

TEST(PagePortSearch, NoPortFreeTriesEachFallbackOnce) {
  platform::FakeEnv env;
  FakeBinds binds{[](std::uint16_t, int) { return false; }, {}};
  EXPECT_FALSE(search_page_port(env, binds.fn()));
  // Twelve tries on 47321 plus one on each of 47322, 47323 and 47324.
  EXPECT_EQ(binds.tried.size(), 15u);
  EXPECT_EQ(std::vector<std::uint16_t>(binds.tried.end() - 3, binds.tried.end()),
            (std::vector<std::uint16_t>{47322, 47323, 47324}));
}

TEST(PageToken, ThirtyTwoLowercaseHexDigitsNewEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string t = make_page_token(platform::system_env());
    ASSERT_EQ(t.size(), 32u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(StartLine, NamesEveryFactAndUnknownForAnEmptyEngineVersion) {
  SystemFacts f;
  f.chip = "AMD EPYC";
  f.chip_family = "unknown";
  f.mem_gb = 24;
  f.macos = "12";
  f.perf_cores = 8;
  // eff_cores is left at its default, hence 0E, and the empty webkit text is shown as unknown.
  EXPECT_EQ(start_line(f),
            "start v0.92.7 \u00b7 AMD EPYC (unknown) \u00b7 24 GB \u00b7 macOS 12 \u00b7 WebKit unknown \u00b7 8P+0E cores");
  f.webkit = "18615.1.26";
  EXPECT_NE(start_line(f).find("WebKit 18615.1.26 \u00b7"), std::string::npos);
}

TEST(TestNotes, LoggedForTheSwitchesThatAreSet) {
  testing::LogCapture log;
  SystemFacts f;
  f.mem_gb = 16;
  // The memory note prints the 16 GB from the facts, not the 2000 given by the switch.
  log_test_notes(f, {"2000", "612.1.15"});
  log_test_notes(f, {std::nullopt, "12.1"});  // no branch: ignored, no note
  EXPECT_EQ(log.lines(),
            (Lines{"NOTE: QB_MAC_SIMULATE_MEM_GB=2000 \u2014 reporting 16 GB to the page (test only)",
                   "NOTE: QB_MAC_SIMULATE_WEBKIT=612.1.15 \u2014 checking the WebKit floor against it (test only)"}));
}

// The flag depends on the variable holding some text, the value also on that text being valid
// UTF-8. A lone 0xff byte is not, so the two differ in the last row.
TEST(SelftestValue, NeedsNonEmptyUtf8) {
  struct Case {
    const char* value;  // nullptr: unset
    std::optional<std::string> want;
    bool flag;
  } cases[] = {
      {nullptr, std::nullopt, false}, {"", std::nullopt, false}, {"runtime:m", "runtime:m", true},
      {"a\xff", std::nullopt, true},
  };
  for (const auto& c : cases) {
    platform::FakeEnv env;
    if (c.value) env.vars["QB_MAC_SELFTEST"] = c.value;
    EXPECT_EQ(selftest_value(env), c.want) << (c.value ? c.value : "<unset>");
    EXPECT_EQ(selftest_flag(env), c.flag) << (c.value ? c.value : "<unset>");
  }
}

}  // namespace
}  // namespace app
