/*
 * Checks that timeouts from the manifest, given as unsigned 64-bit counts, become nanosecond
 * durations and deadlines without overflow. A value too large for signed 64-bit nanoseconds must
 * stop at the maximum, as a wrapped one could be negative and end a wait at once.
 */
#include "installer/src/manifest/timeouts.h"

#include <gtest/gtest.h>

#include <limits>

namespace installer {
namespace {

using namespace std::chrono;
using TP = steady_clock::time_point;

TEST(ManifestTimeouts, HugeCountsSaturateInsteadOfOverflowing) {
  constexpr auto kMaxU64 = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(duration_from_ms(1500), milliseconds(1500));
  EXPECT_EQ(duration_from_ms(0), nanoseconds(0));
  EXPECT_EQ(duration_from_ms(kMaxU64), nanoseconds::max());
  // The last count that fits: 9223372036854 ms is 9223372036854000000 ns, below the limit of
  // 9223372036854775807. One millisecond more passes the limit and gives the maximum.
  EXPECT_EQ(duration_from_ms(9'223'372'036'854ULL), milliseconds(9'223'372'036'854LL));
  EXPECT_EQ(duration_from_ms(9'223'372'036'855ULL), nanoseconds::max());
  EXPECT_EQ(duration_from_secs(30), seconds(30));
  EXPECT_EQ(duration_from_secs(kMaxU64), nanoseconds::max());
  EXPECT_EQ(duration_from_secs(9'223'372'037ULL), nanoseconds::max());

  Remote remote;
  EXPECT_EQ(manifest_request_timeout(remote), milliseconds(1500));
  remote.timeout_ms = kMaxU64;
  EXPECT_EQ(manifest_request_timeout(remote), nanoseconds::max());

  PostStep step;
  EXPECT_EQ(health_wait_timeout(step), seconds(30));
  // A timeout of zero is kept as zero; the 30 seconds apply when the member is unset.
  step.timeout_sec = 0;
  EXPECT_EQ(health_wait_timeout(step), seconds(0));
  step.timeout_sec = kMaxU64;
  EXPECT_EQ(health_wait_timeout(step), nanoseconds::max());
}

TEST(ManifestTimeouts, DeadlinesSaturateAtTheClocksEnd) {
  // A fixed time point in place of the real clock keeps the sums below exact.
  const TP now = TP(hours(1));
  EXPECT_EQ(deadline_after(now, seconds(5)), now + seconds(5));
  EXPECT_EQ(deadline_after(now, nanoseconds::max()), TP::max());
  EXPECT_EQ(deadline_after(TP::max() - seconds(1), seconds(2)), TP::max());
  EXPECT_EQ(deadline_after(now, nanoseconds(0)), now);
  EXPECT_GT(deadline_after(now, duration_from_secs(std::numeric_limits<std::uint64_t>::max())), now + hours(24 * 365));
  const TP before_epoch = TP(-hours(1));
  // The limit applies to the sum, not to the duration: from one hour before the epoch, even the
  // longest duration ends one hour short of the clock's end. Computing the room left as TP::max()
  // - now would itself overflow for such a negative time.
  EXPECT_EQ(deadline_after(before_epoch, nanoseconds::max()), TP(nanoseconds::max() - hours(1)));
}

}  // namespace
}  // namespace installer
