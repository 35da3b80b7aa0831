#pragma once
// The job queue of the page bridge: request threads submit jobs and wait on their answer
// channels; the engine page long-polls for jobs, acknowledges them and posts the answer parts.
// Every operation takes the bridge lock for short, non-blocking steps only (deliver_part waits
// outside it). None fails.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/src/runtime/answer_channel.h"
#include "app/src/runtime/runtime_state.h"
#include "base/sync/clock.h"

namespace app {

std::pair<std::uint64_t, std::unique_ptr<AnswerChannel::Receiver>> submit_job(RuntimeState& state,
                                                                              RuntimeJob job);

std::vector<RuntimeJob> poll_jobs(RuntimeState& state, const std::string& page, base::MonoTime deadline);
// poll_jobs with a check of the poller's connection: while `poller_gone` answers true the poll
// hands out nothing and returns early (its page has closed the socket), so jobs are not parked
// with a reader that is gone. Called under the bridge lock; must not block.
std::vector<RuntimeJob> poll_jobs(RuntimeState& state, const std::string& page, base::MonoTime deadline,
                                  const std::function<bool()>& poller_gone);

// Puts jobs handed to `page` and not yet acknowledged back at the front of the queue, at once:
// the reply that carried them could not be sent.
void return_unsent_jobs(RuntimeState& state, const std::string& page, const std::vector<std::uint64_t>& ids);

void ack_bridge_jobs(RuntimeState& state, const std::string& page, const std::vector<std::uint64_t>& ids);

enum class Delivery { delivered, gone };
// Hands a part to the job's relay. Blocks (on the state's clock) while 64 parts wait, at most
// 10 minutes; a job whose client took nothing for that long is forgotten and the answer is gone.
Delivery deliver_part(RuntimeState& state, std::uint64_t id, AnswerPart part);

void forget_job(RuntimeState& state, std::uint64_t id);
bool is_engine_connected(RuntimeState& state);
// Whether the job is still waiting in `pending` (not handed out).
bool job_is_pending(RuntimeState& state, std::uint64_t id);

}  // namespace app
