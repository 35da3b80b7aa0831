/*
 * Moves jobs between request threads and the polling page, with bridge_lock over the shared
 * pending queue and the slot kept for each job. A waiting job has a slot without a page id;
 * handing it out fills page_id, awaiting_ack and handed_out_at; an acknowledgement or the first
 * answer part empties awaiting_ack and leaves page_id. A job that was handed out but not
 * acknowledged can therefore go back to the queue, while an acknowledged one ends with its page.
 * Dropping a slot's sender is what ends the answer on the receiving side.
 */
#include "app/src/runtime/job_queue.h"

#include <algorithm>

#include "app/src/common/log.h"

namespace app {
namespace {

// Exactly 10 s still counts as in time; the job goes back once more than that has passed.
constexpr auto kAckWindow = std::chrono::seconds(10);
constexpr auto kPollStep = std::chrono::seconds(2);
constexpr std::size_t kJobsPerPoll = 16;
// Longer than the gap between two polls needs to be, so a page between polls still counts as
// connected.
constexpr auto kConnectedFor = std::chrono::seconds(40);
// A client that takes no part for this long is stuck: the page stops waiting and the job ends.
constexpr auto kDeliverLimit = std::chrono::seconds(600);
// One blocking send lasts at most this long before the overall limit is looked at again.
constexpr auto kDeliverStep = std::chrono::seconds(2);

// Puts `jobs` at the front of `pending`, in ascending id order, ahead of what waits there.
void push_front_by_id(PageBridge& bridge, std::vector<RuntimeJob> jobs) {
  // Callers collect jobs in slot or request order, so they are sorted here. Jobs 7 and 5 put back
  // ahead of a waiting 9 give 5, 7, 9.
  std::sort(jobs.begin(), jobs.end(), [](const RuntimeJob& a, const RuntimeJob& b) { return a.id < b.id; });
  bridge.pending.insert(bridge.pending.begin(), std::make_move_iterator(jobs.begin()),
                        std::make_move_iterator(jobs.end()));
}

// A page with another id has polled: jobs the old page acknowledged end (their channels close);
// jobs it took but never acknowledged go to the new page first.
void switch_page(RuntimeState& state, const std::string& page) {
  auto& bridge = state.bridge;
  std::size_t ended = 0;
  std::vector<RuntimeJob> handed_back;
  for (auto it = bridge.slots.begin(); it != bridge.slots.end();) {
    AnswerSlot& slot = it->second;
    // Slots without a page id belong to jobs still in pending; they stay as they are and the new
    // page gets them.
    if (slot.page_id && *slot.page_id != page) {
      if (!slot.awaiting_ack) {
        it = bridge.slots.erase(it);
        ++ended;
        continue;
      }
      // The job is moved out before the three fields are cleared, which makes the slot look like
      // one that was never handed out.
      handed_back.push_back(std::move(*slot.awaiting_ack));
      slot.awaiting_ack.reset();
      slot.page_id.reset();
      slot.handed_out_at.reset();
    }
    ++it;
  }
  push_front_by_id(bridge, std::move(handed_back));
  logf("runtime: the page reloaded \xE2\x80\x94 {} request(s) in flight on the old page ended", ended);
  bridge.page_id = page;
  // Wakes a poll of the old page that is still waiting, so it sees the new page_id and returns
  // with nothing.
  state.bridge_wakeup.notify_all();
}

// Jobs handed out more than 10 s ago and still not acknowledged go back to the front.
void requeue_stale(RuntimeState& state, base::MonoTime now) {
  auto& bridge = state.bridge;
  std::vector<RuntimeJob> stale;
  for (auto& [id, slot] : bridge.slots) {
    // Skips jobs still waiting and jobs already acknowledged; the latter keep handed_out_at but
    // have no awaiting_ack.
    if (!slot.handed_out_at || !slot.awaiting_ack) continue;
    if (now - *slot.handed_out_at <= kAckWindow) continue;
    stale.push_back(std::move(*slot.awaiting_ack));
    slot.awaiting_ack.reset();
    slot.page_id.reset();
    slot.handed_out_at.reset();
  }
  if (stale.empty()) return;
  std::sort(stale.begin(), stale.end(), [](const RuntimeJob& a, const RuntimeJob& b) { return a.id < b.id; });
  // Logged before the jobs are moved away on the next line.
  for (const auto& job : stale) logf("runtime: request {} was not acked by the page \xE2\x80\x94 queued again", job.id);
  push_front_by_id(bridge, std::move(stale));
}

}  // namespace

std::pair<std::uint64_t, std::unique_ptr<AnswerChannel::Receiver>> submit_job(RuntimeState& state,
                                                                              RuntimeJob job) {
  // fetch_add returns the value before the addition, so a counter at 0 gives id 1. Ids grow with
  // submission, which is why sorting by id restores the order of arrival.
  const std::uint64_t id = state.next_job_id.fetch_add(1) + 1;
  auto [sender, receiver] = AnswerChannel::make(state.clock);
  job.id = id;
  {
    std::lock_guard<std::mutex> g(state.bridge_lock);
    AnswerSlot slot;
    slot.sender = std::move(sender);
    // The slot and the queue entry are added under one lock, so a poll that finds a pending job
    // without a slot knows it was forgotten.
    state.bridge.slots[id] = std::move(slot);
    state.bridge.pending.push_back(std::move(job));
  }
  state.bridge_wakeup.notify_all();
  return {id, std::move(receiver)};
}

std::vector<RuntimeJob> poll_jobs(RuntimeState& state, const std::string& page, base::MonoTime deadline) {
  return poll_jobs(state, page, deadline, nullptr);
}

std::vector<RuntimeJob> poll_jobs(RuntimeState& state, const std::string& page, base::MonoTime deadline,
                                  const std::function<bool()>& poller_gone) {
  std::unique_lock<std::mutex> lock(state.bridge_lock);
  auto& bridge = state.bridge;
  if (!bridge.page_id) {
    bridge.page_id = page;
    state.bridge_wakeup.notify_all();
  } else if (*bridge.page_id != page) {
    switch_page(state, page);
  }
  // The wait below releases bridge_lock, so other threads see this count while the poll is open
  // and is_engine_connected answers true however long it lasts.
  bridge.polls_in_progress += 1;
  bridge.last_poll_at = state.clock->now();

  bool gone = false;
  for (;;) {
    const auto now = state.clock->now();
    requeue_stale(state, now);
    // The second test ends a poll whose page was replaced while it waited.
    if (!bridge.pending.empty() || bridge.page_id != page) break;
    if (now >= deadline) break;
    if (poller_gone && poller_gone()) {
      gone = true;
      break;
    }
    // Waits in steps of at most 2 s, because neither a stale job nor a closed connection notifies
    // the condition variable. With 5 s left the waits are 2, 2 and 1 s.
    state.clock->wait_for(state.bridge_wakeup, lock, std::min<base::MonoTime::duration>(deadline - now, kPollStep));
  }
  // A poller that has hung up would take jobs nobody reads, and they would sit for the whole
  // acknowledgement window; leave them for the next poll.
  if (!gone && !bridge.pending.empty() && poller_gone && poller_gone()) gone = true;

  std::vector<RuntimeJob> out;
  // The page is compared again because the loop also ends when another page has taken over; the
  // jobs are then left for that one.
  if (!gone && bridge.page_id == page) {
    const auto now = state.clock->now();
    // With 20 jobs waiting, one poll takes 16 and the next takes the other 4.
    while (out.size() < kJobsPerPoll && !bridge.pending.empty()) {
      RuntimeJob job = std::move(bridge.pending.front());
      bridge.pending.pop_front();
      auto it = bridge.slots.find(job.id);
      if (it == bridge.slots.end()) continue;  // forgotten while it waited
      // The slot keeps a copy of the job, so it can be queued again if the page does not
      // acknowledge it.
      it->second.awaiting_ack = job;
      it->second.page_id = page;
      it->second.handed_out_at = now;
      out.push_back(std::move(job));
    }
  }
  if (bridge.polls_in_progress > 0) bridge.polls_in_progress -= 1;
  bridge.last_poll_at = state.clock->now();
  return out;
}

void return_unsent_jobs(RuntimeState& state, const std::string& page, const std::vector<std::uint64_t>& ids) {
  std::lock_guard<std::mutex> g(state.bridge_lock);
  auto& bridge = state.bridge;
  std::vector<RuntimeJob> back;
  for (const auto id : ids) {
    auto it = bridge.slots.find(id);
    if (it == bridge.slots.end()) continue;
    AnswerSlot& slot = it->second;
    // Passes over a job that was acknowledged, queued again or handed to another page in the
    // meantime; putting it back would run it twice.
    if (!slot.awaiting_ack || slot.page_id != page) continue;
    back.push_back(std::move(*slot.awaiting_ack));
    slot.awaiting_ack.reset();
    slot.page_id.reset();
    slot.handed_out_at.reset();
  }
  if (back.empty()) return;
  push_front_by_id(bridge, std::move(back));
  state.bridge_wakeup.notify_all();
}

void ack_bridge_jobs(RuntimeState& state, const std::string& page, const std::vector<std::uint64_t>& ids) {
  std::lock_guard<std::mutex> g(state.bridge_lock);
  for (const auto id : ids) {
    auto it = state.bridge.slots.find(id);
    // An acknowledgement from a page that no longer holds the job is ignored. page_id stays set,
    // which is how switch_page recognises an acknowledged job.
    if (it != state.bridge.slots.end() && it->second.page_id == page) it->second.awaiting_ack.reset();
  }
}

Delivery deliver_part(RuntimeState& state, std::uint64_t id, AnswerPart part) {
  std::shared_ptr<AnswerChannel::Sender> sender;
  {
    std::lock_guard<std::mutex> g(state.bridge_lock);
    auto it = state.bridge.slots.find(id);
    if (it == state.bridge.slots.end()) return Delivery::gone;
    // An answer part shows that the page has the job, so it counts as an acknowledgement and stops
    // requeue_stale from queueing it again.
    it->second.awaiting_ack.reset();
    // A shared reference lets the send below block without bridge_lock, and keeps the sender alive
    // if the slot is erased meanwhile.
    sender = it->second.sender;
  }
  // Blocks while 64 parts wait: the page is held back until the client catches up, but not
  // beyond the limit, so a stuck relay cannot hold the page's thread for good.
  const auto deadline = state.clock->now() + kDeliverLimit;
  for (;;) {
    switch (sender->send_for(part, kDeliverStep)) {
      case AnswerChannel::SendStatus::sent: return Delivery::delivered;
      case AnswerChannel::SendStatus::closed: return Delivery::gone;
      // This break leaves the switch, not the loop: the same part is offered again unless the
      // limit has passed.
      case AnswerChannel::SendStatus::timeout: break;
    }
    if (state.clock->now() >= deadline) break;
  }
  // This thread's own reference goes first; while it lived, erasing the slot would not destroy the
  // sender.
  sender.reset();
  forget_job(state, id);  // closes the channel: the relay ends the answer
  return Delivery::gone;
}

void forget_job(RuntimeState& state, std::uint64_t id) {
  // Declared outside the locked block so that, if this is the last reference, the sender is
  // destroyed after bridge_lock is released.
  std::shared_ptr<AnswerChannel::Sender> closing;
  {
    std::lock_guard<std::mutex> g(state.bridge_lock);
    auto& bridge = state.bridge;
    auto it = bridge.slots.find(id);
    if (it != bridge.slots.end()) {
      closing = std::move(it->second.sender);
      bridge.slots.erase(it);
    }
    // The job may not have been handed out yet, or may have been queued again, so it is removed
    // from here too.
    bridge.pending.erase(std::remove_if(bridge.pending.begin(), bridge.pending.end(),
                                        [id](const RuntimeJob& j) { return j.id == id; }),
                         bridge.pending.end());
  }
}

bool is_engine_connected(RuntimeState& state) {
  std::lock_guard<std::mutex> g(state.bridge_lock);
  // An open poll is proof enough; otherwise the last one must be less than 40 s old. A poll that
  // ended 39 s ago still counts, one that ended 40 s ago does not.
  if (state.bridge.polls_in_progress > 0) return true;
  if (!state.bridge.last_poll_at) return false;
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(state.clock->now() - *state.bridge.last_poll_at);
  return secs < kConnectedFor;
}

bool job_is_pending(RuntimeState& state, std::uint64_t id) {
  std::lock_guard<std::mutex> g(state.bridge_lock);
  const auto& p = state.bridge.pending;
  return std::any_of(p.begin(), p.end(), [id](const RuntimeJob& j) { return j.id == id; });
}

}  // namespace app
