#include "base/sync/byte_budget.h"

#include <gtest/gtest.h>

#include <future>

#include "tests/support/eventually.h"

using namespace std::chrono_literals;

TEST(ByteBudget, BytesGoInWhileTheyFitAndComeBackWhenLeasesShrinkOrGo) {
  base::FakeClock clock;
  base::ByteBudget budget(100);
  auto a = budget.take(60, 0s, clock);
  ASSERT_TRUE(a);
  EXPECT_FALSE(budget.take(41, 0s, clock)) << "41 more do not fit";
  EXPECT_FALSE(budget.take(101, 1h, clock)) << "more than the limit never fits: no wait";
  {
    auto b = budget.take(40, 0s, clock);
    ASSERT_TRUE(b);
    EXPECT_EQ(budget.held(), 100u);
    a->shrink_to(10);  // a body that turned out shorter than reserved
    EXPECT_EQ(budget.held(), 50u);
    a->shrink_to(20);  // shrinking never grows a lease
    EXPECT_EQ(a->bytes(), 10u);
    base::ByteBudget::Lease moved = std::move(*b);
    b.reset();
    EXPECT_EQ(budget.held(), 50u) << "a moved-from lease holds nothing";
  }
  EXPECT_EQ(budget.held(), 10u);
}

TEST(ByteBudget, ATakerWaitsForRoomUntilItsTimeIsUp) {
  base::FakeClock clock;
  base::ByteBudget budget(100);
  auto full = budget.take(100, 0s, clock);
  ASSERT_TRUE(full);
  // Room that comes in time lets it in.
  auto waiting = std::async(std::launch::async, [&] { return budget.take(30, 5s, clock); });
  ASSERT_TRUE(testsupport::waits_again(clock));
  full->shrink_to(70);
  const auto came = waiting.get();
  EXPECT_TRUE(came);
  EXPECT_EQ(budget.held(), 100u);
  // Without room, it gives up once its wait has passed on the clock.
  auto refused = std::async(std::launch::async, [&] { return budget.take(1, 5s, clock).has_value(); });
  ASSERT_TRUE(testsupport::waits_again(clock));
  clock.advance(5s);
  EXPECT_FALSE(refused.get());
  EXPECT_EQ(budget.held(), 100u);
}

// A lease grows as its holder's bytes do (a body whose length is not known before it is in),
// by the bytes it lacks, waiting for room like a taker.
TEST(ByteBudget, ALeaseGrowsOnceTheBytesItLacksFit) {
  base::FakeClock clock;
  base::ByteBudget budget(100);
  auto growing = budget.take(10, 0s, clock);
  auto other = budget.take(50, 0s, clock);
  ASSERT_TRUE(growing && other);
  EXPECT_TRUE(growing->grow_to(40, 0s, clock));
  EXPECT_EQ(budget.held(), 90u);
  EXPECT_FALSE(growing->grow_to(61, 0s, clock)) << "21 more do not fit";
  EXPECT_FALSE(growing->grow_to(101, 1h, clock)) << "more than the limit never fits: no wait";
  EXPECT_EQ(growing->bytes(), 40u);
  EXPECT_EQ(budget.held(), 90u);
  auto waiting = std::async(std::launch::async, [&] { return growing->grow_to(70, 5s, clock); });
  ASSERT_TRUE(testsupport::waits_again(clock));
  other->shrink_to(30);
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(budget.held(), 100u);
}
