// The job queue driven by a fake clock: hand-out, acknowledgement window, page switches, the
// answer channel's bound and the engine-connected window.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/src/runtime/job_queue.h"
#include "app/src/runtime/page_bridge.h"
#include "app/src/runtime/runtime_state.h"
#include "platform/env/fake_env.h"
#include "tests/support/eventually.h"

using namespace std::chrono_literals;

namespace app {
namespace {

// Each test plays both sides of the queue on one state: `submit` and `next_part` stand for the
// relayed request, `poll_now`, `ack_bridge_jobs` and `deliver_part` for the page. Time is the fake
// clock's, so it moves only when a test advances it. Tests start a second thread only where a poll
// or a delivery has to block.
class JobQueue : public ::testing::Test {
 protected:

  std::uint64_t submit(std::string path = "/v1/models") {
    RuntimeJob job;
    job.method = "GET";
    job.path = std::move(path);
    job.remote = "loopback";
    auto [id, rx] = submit_job(state, std::move(job));
    // The map owns the receiver, so a job's channel keeps its reader until the test ends or erases
    // the entry. Dropping it here would make the channel look abandoned.
    receivers[id] = std::move(rx);
    return id;
  }
  // A poll that does not wait: its deadline is now.
  std::vector<std::uint64_t> poll_now(const std::string& page) {
    // Although it does not wait, this is a full poll: it makes `page` the current page, requeues
    // stale jobs and takes what it returns off the queue. Tests also call it for those effects
    // alone.
    std::vector<std::uint64_t> ids;
    for (const auto& j : poll_jobs(state, page, clock->now())) ids.push_back(j.id);
    return ids;
  }
  std::vector<std::uint64_t> pending_ids() {
    // The ids are copied out under the lock, so a caller can compare them without holding it while
    // another thread polls.
    std::lock_guard<std::mutex> g(state.bridge_lock);
    std::vector<std::uint64_t> ids;
    for (const auto& j : state.bridge.pending) ids.push_back(j.id);
    return ids;
  }
  // Returns once a poll is waiting.
  void wait_for_poll() {
    // A failed ASSERT in a helper returns from the helper only; the calling test goes on.
    ASSERT_TRUE(testsupport::eventually([&] {
      std::lock_guard<std::mutex> g(state.bridge_lock);
      return state.bridge.polls_in_progress > 0;
    }));
  }
  AnswerChannel::RecvStatus next_part(std::uint64_t id, AnswerPart& out) {
    // With a zero wait, `timeout` means the channel is open but empty, and `closed` means it has
    // ended and nothing is left to read. An id that was never submitted, or was erased, makes `at`
    // throw.
    return receivers.at(id)->receive(out, 0ms);
  }

  platform::FakeEnv env;
  std::shared_ptr<base::FakeClock> clock = env.fake_clock;
  // Members are built in this order, so `env` has to stand before the state that uses it. On the
  // way down the receivers go first, then the state, then the environment.
  RuntimeState state{env};
  // Sorted by id, so `begin()` is the oldest job and `rbegin()` the newest.
  std::map<std::uint64_t, std::unique_ptr<AnswerChannel::Receiver>> receivers;
};

using Ids = std::vector<std::uint64_t>;

TEST_F(JobQueue, IdsStartAtOneAndPollsHandOutAtMostSixteenOldestFirst) {
  // Twenty jobs split into a poll of 16 and one of 4. The third poll is empty because the clock
  // has not moved, so none of the unacknowledged jobs is stale yet.
  for (int i = 0; i < 20; ++i) submit();
  EXPECT_EQ(receivers.begin()->first, 1u);
  EXPECT_EQ(receivers.rbegin()->first, 20u);
  Ids first = poll_now("p");
  ASSERT_EQ(first.size(), 16u);
  EXPECT_EQ(first.front(), 1u);
  EXPECT_EQ(first.back(), 16u);
  EXPECT_EQ(poll_now("p"), (Ids{17, 18, 19, 20}));
  EXPECT_EQ(poll_now("p"), Ids{});
}

TEST_F(JobQueue, HandedOutJobCarriesItsRequestAndACopyStaysInTheSlot) {
  // The id 0 is only a placeholder: the job handed out carries the id that `submit_job` returned.
  RuntimeJob job{0, "POST", "/v1/chat/completions?x=1", {{"content-type", "application/json"}}, "{}", "lan"};
  // The job is passed as a copy so that the original is still there to compare with, including its
  // body, which must share memory with the page's copy.
  auto [id, rx] = submit_job(state, job);
  auto jobs = poll_jobs(state, "p", clock->now());
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].id, id);
  EXPECT_EQ(jobs[0].path, "/v1/chat/completions?x=1");
  EXPECT_EQ(jobs[0].headers, job.headers);
  EXPECT_EQ(jobs[0].body, "{}");
  EXPECT_EQ(jobs[0].remote, "lan");
  // `slot` is a reference into the shared map, so the lock stays held until the last check on it.
  std::lock_guard<std::mutex> g(state.bridge_lock);
  const auto& slot = state.bridge.slots.at(id);
  // The copy kept here is what can be handed out again if no acknowledgement comes. ASSERT,
  // because the next lines dereference it.
  ASSERT_TRUE(slot.awaiting_ack);
  EXPECT_EQ(slot.awaiting_ack->path, job.path);
  // One body in memory, however many copies of the job there are.
  EXPECT_TRUE(slot.awaiting_ack->body.shares_with(jobs[0].body));
  EXPECT_TRUE(job.body.shares_with(jobs[0].body));
  EXPECT_EQ(slot.page_id, "p");
  EXPECT_EQ(slot.handed_out_at, clock->now());
}

TEST_F(JobQueue, WaitingPollTakesAJobSubmittedMeanwhile) {
  // The deadline is 25 s of fake time and this test never advances the clock, so only the
  // submitted job can end the poll.
  auto fut = std::async(std::launch::async, [&] { return poll_jobs(state, "p", clock->now() + 25s); });
  // The poll is waiting once it counts as in progress.
  wait_for_poll();
  const auto id = submit();
  auto jobs = fut.get();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].id, id);
}

TEST_F(JobQueue, EmptyPollReturnsAtItsDeadline) {
  auto fut = std::async(std::launch::async, [&] { return poll_jobs(state, "p", clock->now() + 25s); });
  wait_for_poll();
  clock->advance(24s);
  // The 20 ms are real time, in which a poll that woke too early could return. A timeout here
  // means it still waits at 24 of its 25 s.
  EXPECT_EQ(fut.wait_for(20ms), std::future_status::timeout);
  // This brings the clock to exactly 25 s: the deadline itself already ends the poll.
  clock->advance(1s);
  EXPECT_TRUE(fut.get().empty());
}

TEST_F(JobQueue, UnacknowledgedJobIsHandedOutAgainAfterMoreThanTenSeconds) {
  const auto a = submit();
  EXPECT_EQ(poll_now("p"), Ids{a});
  clock->advance(10s);
  EXPECT_EQ(poll_now("p"), Ids{}) << "exactly 10 s is not stale yet";
  clock->advance(1ms);
  // Capturing starts after the empty poll, so the text found below comes from the poll that
  // requeued the job.
  testing::internal::CaptureStderr();
  EXPECT_EQ(poll_now("p"), Ids{a});
  const std::string log = testing::internal::GetCapturedStderr();
  // The id is 1 because this is the first job of a fresh state. The escaped bytes are the UTF-8
  // form of a dash.
  EXPECT_NE(log.find("runtime: request 1 was not acked by the page \xE2\x80\x94 queued again"), std::string::npos)
      << log;
  std::lock_guard<std::mutex> g(state.bridge_lock);
  EXPECT_EQ(state.bridge.slots.at(a).handed_out_at, clock->now()) << "a fresh hand-out";
}

TEST_F(JobQueue, StaleJobsGoBackInIdOrderAheadOfPendingOnes) {
  const auto a = submit(), b = submit();
  poll_now("p");
  // `c` is already pending when `a` and `b` go stale. Simply appending the stale jobs would give
  // c, a, b; the poll must put them in front and then hand out all three in the same call.
  const auto c = submit();
  clock->advance(11s);
  testing::internal::CaptureStderr();
  EXPECT_EQ(poll_now("p"), (Ids{a, b, c}));
  testing::internal::GetCapturedStderr();
}

TEST_F(JobQueue, AcknowledgedOrAnsweredJobsAreNeverRequeued) {
  const auto a = submit(), b = submit(), c = submit();
  poll_now("p");
  ack_bridge_jobs(state, "p", {a});
  // `b` is never acknowledged by call: delivering a part of its answer counts as proof that the
  // page has the job.
  EXPECT_EQ(deliver_part(state, b, AnswerPart::head(200, {})), Delivery::delivered);
  ack_bridge_jobs(state, "other", {c});  // another page's ack does not count
  // 60 s is far past the 10 s window, so each of the three jobs would be stale if nothing had
  // settled it. Only `c` has neither a valid acknowledgement nor an answer.
  clock->advance(60s);
  testing::internal::CaptureStderr();
  EXPECT_EQ(poll_now("p"), Ids{c});
  testing::internal::GetCapturedStderr();
}

TEST_F(JobQueue, PageSwitchEndsAcknowledgedJobsAndHandsTheOthersOnInIdOrder) {
  const auto a = submit(), b = submit(), c = submit();
  EXPECT_EQ(poll_now("old"), (Ids{a, b, c}));
  ack_bridge_jobs(state, "old", {b});
  // Submitted after the old page's poll, `d` was never handed out and simply waits for whichever
  // page polls next.
  const auto d = submit();

  testing::internal::CaptureStderr();
  // The clock has not moved, so `a` and `c` return because of the page change and not because they
  // are stale. `b` was acknowledged by a page that is gone, so running it again could do its work
  // twice.
  EXPECT_EQ(poll_now("new"), (Ids{a, c, d}));
  const std::string log = testing::internal::GetCapturedStderr();
  // The count covers `b` alone; the unacknowledged `a` and `c` are handed on and not ended.
  EXPECT_NE(log.find("runtime: the page reloaded \xE2\x80\x94 1 request(s) in flight on the old page ended"),
            std::string::npos)
      << log;

  AnswerPart part;
  EXPECT_EQ(next_part(b, part), AnswerChannel::RecvStatus::closed) << "the request sees its job end";
  EXPECT_EQ(deliver_part(state, b, AnswerPart::end()), Delivery::gone);
  EXPECT_EQ(next_part(a, part), AnswerChannel::RecvStatus::timeout) << "handed on, still alive";
}

TEST_F(JobQueue, SwitchLogsOnlyOnARealChangeOfPage) {
  testing::internal::CaptureStderr();
  // The first poll of a fresh state sets the current page without replacing one, and the second
  // names the same page, so neither is a switch.
  poll_now("a");
  poll_now("a");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("reloaded"), std::string::npos) << log;

  testing::internal::CaptureStderr();
  poll_now("b");
  log = testing::internal::GetCapturedStderr();
  // A real switch is logged even when no job was in flight, hence the count of 0.
  EXPECT_NE(log.find("0 request(s) in flight on the old page ended"), std::string::npos) << log;
}

TEST_F(JobQueue, WaitingPollOfTheOldPageReturnsEmptyWhenAnotherPagePolls) {
  // This makes "old" the current page first, so the waiting poll below is not itself a page
  // switch.
  poll_now("old");
  auto fut = std::async(std::launch::async, [&] { return poll_jobs(state, "old", clock->now() + 25s); });
  wait_for_poll();
  testing::internal::CaptureStderr();
  poll_now("new");
  testing::internal::GetCapturedStderr();
  // The 5 s are real time. Fake time stands still, so the poll cannot have reached its own
  // deadline.
  EXPECT_EQ(fut.wait_for(5s), std::future_status::ready) << "woken by the switch, without the clock moving";
  EXPECT_TRUE(fut.get().empty());
}

TEST_F(JobQueue, FullAnswerChannelBlocksThePageUntilTheClientTakesAPart) {
  const auto id = submit();
  for (int i = 0; i < 64; ++i)
    ASSERT_EQ(deliver_part(state, id, AnswerPart::chunk("x")), Delivery::delivered) << i;
  // Atomic, because the test reads it while the page thread may be about to write it.
  std::atomic<bool> done{false};
  std::thread page([&] {
    EXPECT_EQ(deliver_part(state, id, AnswerPart::chunk("65")), Delivery::delivered);
    done = true;
  });
  // Waiting on the clock means the channel had no room; nothing but a taken part makes room.
  ASSERT_TRUE(testsupport::waits_again(*clock));
  EXPECT_FALSE(done.load()) << "the 65th part must wait";
  // The blocked part is not counted: it stays with its sender until there is room.
  EXPECT_EQ(receivers.at(id)->queued(), 64u);
  AnswerPart part;
  // Taking one part brings the queue from 64 to 63, which lets the waiting 65th in and the page
  // thread finish. Without this the join below would hang.
  ASSERT_EQ(receivers.at(id)->receive(part, 1s), AnswerChannel::RecvStatus::item);
  page.join();
  EXPECT_TRUE(done.load());
}

TEST_F(JobQueue, BlockedPartIsGoneWhenTheRequestStopsListening) {
  const auto id = submit();
  for (int i = 0; i < 64; ++i) deliver_part(state, id, AnswerPart::chunk("x"));
  // Nothing waits for this thread to block first. Whether it is already waiting for room or starts
  // after the job was forgotten, the result has to be `gone`.
  auto blocked = std::async(std::launch::async, [&] { return deliver_part(state, id, AnswerPart::chunk("y")); });
  // Forgetting the job and then dropping its receiver is how a request stops listening. The clock
  // stays still, so the ten-minute limit cannot be what frees the sender.
  forget_job(state, id);
  receivers.erase(id);
  EXPECT_EQ(blocked.get(), Delivery::gone);
}

// A relay that takes nothing any more must not hold the page's thread for good: after ten
// minutes of the state's clock the part is given up and the job ends.
TEST_F(JobQueue, PartBlockedForTenMinutesIsGivenUpAndTheJobEnds) {
  const auto id = submit();
  for (int i = 0; i < 64; ++i) deliver_part(state, id, AnswerPart::chunk("x"));
  auto blocked = std::async(std::launch::async, [&] { return deliver_part(state, id, AnswerPart::chunk("y")); });
  ASSERT_TRUE(testsupport::waits_again(*clock)) << "the part waits for room; its limit counts from here";
  clock->advance(599s);
  // The sender must be found waiting once more after the jump to 599 s, so that the next check
  // does not merely run ahead of it.
  ASSERT_TRUE(testsupport::waits_again(*clock));
  EXPECT_EQ(blocked.wait_for(0s), std::future_status::timeout) << "still within the limit";
  // 599 s and 1 s make 600 s, so the part is given up at the full ten minutes, not just after
  // them.
  clock->advance(1s);
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(blocked.get(), Delivery::gone);
  EXPECT_EQ(deliver_part(state, id, AnswerPart::end()), Delivery::gone) << "the job is forgotten";
  AnswerPart part;
  // The 64 parts that went in before stay readable after the job has ended; only the blocked one
  // is lost. `closed` comes once they are drained.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(next_part(id, part), AnswerChannel::RecvStatus::item) << i;
  EXPECT_EQ(next_part(id, part), AnswerChannel::RecvStatus::closed) << "the relay sees the answer end";
}

TEST_F(JobQueue, ForgetJobDropsItFromTheQueueKeepingTheOthersInOrder) {
  const auto a = submit(), b = submit(), c = submit();
  forget_job(state, b);
  EXPECT_EQ(pending_ids(), (Ids{a, c}));
  // `job_is_pending` tells whether a job is still in the queue, not whether it is alive: it is
  // false for the forgotten `b` and, at the end of the test, for `a`, which was handed out.
  EXPECT_FALSE(job_is_pending(state, b));
  EXPECT_TRUE(job_is_pending(state, c));
  AnswerPart part;
  EXPECT_EQ(next_part(b, part), AnswerChannel::RecvStatus::closed);
  EXPECT_EQ(deliver_part(state, b, AnswerPart::head(200, {})), Delivery::gone);
  // An id that was never issued gets the same answer as a forgotten one.
  EXPECT_EQ(deliver_part(state, 999, AnswerPart::end()), Delivery::gone);
  EXPECT_EQ(poll_now("p"), (Ids{a, c}));
  EXPECT_FALSE(job_is_pending(state, a)) << "handed out";
}

TEST_F(JobQueue, PartsArriveInTheOrderPosted) {
  const auto id = submit();
  deliver_part(state, id, AnswerPart::head(201, {{"a", "1"}}));
  deliver_part(state, id, AnswerPart::chunk("hello"));
  deliver_part(state, id, AnswerPart::end());
  AnswerPart p;
  ASSERT_EQ(next_part(id, p), AnswerChannel::RecvStatus::item);
  EXPECT_EQ(p.kind, AnswerPart::Kind::head);
  EXPECT_EQ(p.status, 201);
  ASSERT_EQ(next_part(id, p), AnswerChannel::RecvStatus::item);
  EXPECT_EQ(p.data, "hello");
  ASSERT_EQ(next_part(id, p), AnswerChannel::RecvStatus::item);
  EXPECT_EQ(p.kind, AnswerPart::Kind::end);
}

TEST_F(JobQueue, EngineCountsAsConnectedDuringAPollAndForUnderFortySecondsAfter) {
  EXPECT_FALSE(is_engine_connected(state)) << "before the first poll";
  auto fut = std::async(std::launch::async, [&] { return poll_jobs(state, "p", clock->now() + 25s); });
  wait_for_poll();
  // Advancing 100 s also passes the 25 s deadline, so the poll ends here. Counted from its start,
  // the engine would already be 60 s beyond the 40 s window; counted from its end, the window has
  // only just begun.
  clock->advance(100s);  // a running poll keeps it connected however old its start
  fut.get();
  EXPECT_TRUE(is_engine_connected(state));
  clock->advance(39900ms);
  EXPECT_TRUE(is_engine_connected(state)) << "39.9 s";
  // 39.9 s and 0.1 s make 40.0 s, and at exactly 40 s the engine no longer counts as connected.
  clock->advance(100ms);
  EXPECT_FALSE(is_engine_connected(state)) << "40.0 s";
}

TEST_F(JobQueue, PollWhosePollerHungUpTakesNothingAndReturnsEarly) {
  std::atomic<bool> hung_up{false};
  auto fut = std::async(std::launch::async,
                        [&] { return poll_jobs(state, "p", clock->now() + 25s, [&] { return hung_up.load(); }); });
  wait_for_poll();
  // The flag has to be set before the job is submitted. The poll that wakes for the job then sees
  // the hang-up and leaves the job in the queue, where it would otherwise be lost in a reply
  // nobody reads.
  hung_up = true;
  const auto a = submit();
  EXPECT_TRUE(fut.get().empty());
  EXPECT_EQ(pending_ids(), Ids{a}) << "left for the next poll";
}

TEST_F(JobQueue, JobsOfAnUnsentPollReplyGoBackAtOnceUnlessAcknowledged) {
  const auto a = submit(), b = submit(), c = submit();
  poll_now("p");
  const auto d = submit();
  ack_bridge_jobs(state, "p", {b});
  // All three ids of the reply are named, but `b` was acknowledged and stays with the page. `a`
  // and `c` go back ahead of the newer `d` without waiting out the 10 s.
  return_unsent_jobs(state, "p", {a, b, c});
  EXPECT_EQ(pending_ids(), (Ids{a, c, d}));
  // `d` was not handed to this page and is still pending, so the call neither moves it nor queues
  // it twice.
  return_unsent_jobs(state, "other", {d});
  EXPECT_EQ(pending_ids(), (Ids{a, c, d}));
}

}  // namespace
}  // namespace app

namespace app {
namespace {

// The channel holds at most 64 parts and at most 64 MiB of part bytes, whichever comes first;
// a part of any size still enters an empty channel. The cancel wakes the receiver, whoever calls
// it, and the page's next part is refused.
TEST(AnswerChannelBound, PartsAndBytesBothBoundWhatWaits) {
  // The rows sit at the edges of both bounds. Sixteen parts of 4 MiB make exactly 64 MiB and still
  // fit; two of 24 MiB make 48 and a third would make 72. A 65 MiB part enters only because the
  // channel is empty, and then nothing more does.
  constexpr std::size_t kMiB = 1024 * 1024;
  struct Case {
    const char* name;
    std::size_t part_bytes;
    std::size_t fit;  // parts that enter before the channel is full
  } cases[] = {
      {"small parts: the part count bounds", 1, 64},
      {"1 MiB parts: the part count bounds", kMiB, 64},
      {"4 MiB parts: the bytes bound", 4 * kMiB, 16},
      {"24 MiB parts: the bytes bound", 24 * kMiB, 2},
      {"a part over the byte bound enters an empty channel", 65 * kMiB, 1},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = AnswerChannel::make(nullptr);
    std::size_t sent = 0;
    for (;;) {
      AnswerPart part = AnswerPart::chunk(std::string(c.part_bytes, 'b'));
      // With a zero wait a full channel refuses at once, so the loop counts exactly what fits.
      if (tx->send_for(part, 0ms) != AnswerChannel::SendStatus::sent) break;
      ++sent;
      // One more than the largest expected count, so a channel without a bound fails here instead
      // of filling memory.
      ASSERT_LE(sent, 65u) << c.name;
    }
    EXPECT_EQ(sent, c.fit) << c.name;
    AnswerPart out;
    ASSERT_EQ(rx->receive(out, 0ms), AnswerChannel::RecvStatus::item) << c.name;
    AnswerPart again = AnswerPart::chunk(std::string(c.part_bytes, 'b'));
    EXPECT_EQ(tx->send_for(again, 0ms), AnswerChannel::SendStatus::sent) << c.name << ": room once one is taken";
  }
}

TEST(AnswerChannelBound, CancelWakesTheReceiverAndRefusesThePage) {
  auto [tx, rx] = AnswerChannel::make(nullptr);
  // The init capture is needed because `rx` is a structured binding, which C++17 does not let a
  // lambda capture by name.
  auto waiting = std::async(std::launch::async, [&rx = rx] {
    AnswerPart out;
    return rx->receive(out, 60s);
  });
  auto cancel = rx->canceller();
  // Nothing makes the receiver wait before the cancel runs, so either order must end in
  // `cancelled`. The receive would last 60 s by itself, so being ready within 10 s is the cancel's
  // doing.
  std::thread([cancel] { cancel(); }).join();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), AnswerChannel::RecvStatus::cancelled);
  AnswerPart part = AnswerPart::chunk("late");
  EXPECT_EQ(tx->send_for(part, 0ms), AnswerChannel::SendStatus::closed);
  // The canceller is a copy that outlives the receiver, so it must not rely on the receiver still
  // being there.
  rx.reset();
  cancel();  // after the receiver is gone: nothing happens
}

}  // namespace
}  // namespace app
