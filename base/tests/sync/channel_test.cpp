#include "base/sync/channel.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "tests/support/threads.h"

using namespace std::chrono_literals;
using Ch = base::Channel<std::string>;

namespace {

// A timed wait measured on a fake clock must not sit out the time in real time: the caller's
// loop is what ends it once the fake time has passed.
TEST(Channel, TimedWaitsOnAFakeClockReturnWithinMomentsOfRealTime) {
  auto clock = std::make_shared<base::FakeClock>();
  auto [tx, rx] = Ch::make(1, clock);
  std::string out;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx->receive(out, 1h), Ch::RecvStatus::timeout);

  std::string first = "a", second = "b";
  EXPECT_EQ(tx->send_for(first, 1h), Ch::SendStatus::sent);
  EXPECT_EQ(tx->send_for(second, 1h), Ch::SendStatus::timeout) << "full";
  EXPECT_EQ(second, "b") << "an item not sent stays with the caller";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Channel, BoundedSendReportsEachOutcome) {
  struct Case {
    const char* name;
    std::shared_ptr<base::Clock> clock;
  } cases[] = {{"steady clock", nullptr}, {"fake clock", std::make_shared<base::FakeClock>()}};
  for (const auto& c : cases) {
    auto [tx, rx] = Ch::make(1, c.clock);
    std::string item = "1";
    ASSERT_EQ(tx->send_for(item, 10ms), Ch::SendStatus::sent) << c.name;
    item = "2";
    EXPECT_EQ(tx->send_for(item, 10ms), Ch::SendStatus::timeout) << c.name;

    // Room made while a sender waits lets it through.
    auto waiting = std::async(std::launch::async, [&, tx = tx] {
      for (;;) {
        const auto st = tx->send_for(item, 50ms);
        if (st != Ch::SendStatus::timeout) return st;
      }
    });
    std::string out;
    ASSERT_EQ(rx->receive(out, 1s), Ch::RecvStatus::item) << c.name;
    EXPECT_EQ(out, "1") << c.name;
    EXPECT_EQ(waiting.get(), Ch::SendStatus::sent) << c.name;

    // A receiver that goes while the channel is full ends the wait as closed.
    auto closing = std::async(std::launch::async, [&, tx = tx] {
      std::string late = "3";
      for (;;) {
        const auto st = tx->send_for(late, 50ms);
        if (st != Ch::SendStatus::timeout) return st;
      }
    });
    rx.reset();
    EXPECT_EQ(closing.get(), Ch::SendStatus::closed) << c.name;
  }
}

TEST(Channel, ReceiveHandsOverItemsInOrderThenReportsClosed) {
  for (auto clock : {std::shared_ptr<base::Clock>(), std::shared_ptr<base::Clock>(std::make_shared<base::FakeClock>())}) {
    auto [tx, rx] = Ch::make(4, clock);
    ASSERT_TRUE(tx->send("x"));
    ASSERT_TRUE(tx->send("y"));
    tx.reset();
    std::string out;
    ASSERT_EQ(rx->receive(out, 0ms), Ch::RecvStatus::item);
    EXPECT_EQ(out, "x");
    ASSERT_EQ(rx->receive(out, 1s), Ch::RecvStatus::item);
    EXPECT_EQ(out, "y");
    EXPECT_EQ(rx->receive(out, 1s), Ch::RecvStatus::closed);
  }
}

}  // namespace
