// A Runtime API request as a job: the body travels to the engine page inside the job, and the
// page's answer comes back in parts that are relayed to the caller as they arrive.
#include "app/src/runtime/job_relay.h"

#include <fmt/format.h>

#include "app/src/common/log.h"
#include "app/src/runtime/job_queue.h"
#include "app/src/runtime/streamed_answer.h"
#include "base/http/headers.h"
#include "base/text/strings.h"

namespace app {
namespace {

constexpr auto kHeadWaitStep = std::chrono::seconds(2);
constexpr auto kNotTakenLimit = std::chrono::seconds(40);
constexpr auto kNoHeadLimit = std::chrono::seconds(900);
constexpr auto kPartGapLimit = std::chrono::seconds(600);
// Why an answer ended before the page's end part.
enum class Cut { none, page_gone, page_silent, client_gone };

std::string_view cut_text(Cut cut) {
  switch (cut) {
    case Cut::page_gone: return "the page went away mid-answer";
    case Cut::page_silent: return "no data from the engine for 10 minutes";
    case Cut::client_gone: return "client closed the connection";
    case Cut::none: break;
  }
  return {};
}

// The page's head headers that reach the client, in the page's order, then the CORS set:
// hop-by-hop, framing, cookie and CORS headers never do, nor a name or value the server would not
// write itself (a value with control bytes breaks clients).
base::http::HeaderList relayed_headers(const AnswerPart& head, const base::http::HeaderList& cors) {
  static constexpr std::string_view kDropped[] = {"vary",       "trailer",    "upgrade",        "connection",
                                                  "keep-alive", "set-cookie", "content-length", "transfer-encoding"};
  static constexpr std::string_view kDroppedPrefixes[] = {"access-control-"};
  static constexpr base::http::HeaderRules kRules{base::http::HeaderValues::ascii, kDropped, kDroppedPrefixes};
  base::http::HeaderList out;
  for (const auto& h : head.headers) {
    if (base::http::header_passes(kRules, h.name, h.value)) out.push_back(h);
  }
  out.insert(out.end(), cors.begin(), cors.end());
  return out;
}

}  // namespace

void relay_job(RuntimeState& state, Request& req, const ApiRequestContext& ctx, SharedBytes body) {
  const auto release = [&] {
    if (ctx.admission) ctx.admission->release();
  };

  RuntimeJob job;
  job.method = ctx.method;
  job.path = req.target();
  job.headers = forward_headers(req.headers());
  job.body = std::move(body);
  job.remote = ctx.loopback ? "loopback" : "lan";
  const auto received_at = state.clock->now();
  const std::string log_target = req.target().substr(0, req.target().find('?'));

  auto [id, answers] = submit_job(state, std::move(job));
  // The client leaving wakes whichever wait below is under way.
  req.on_peer_closed(answers->canceller());
  const auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(state.clock->now() - received_at).count();
  };

  AnswerPart head;
  for (;;) {
    AnswerPart part;
    const auto got = answers->receive(part, kHeadWaitStep);
    const bool head_came = got == AnswerChannel::RecvStatus::item && part.kind == AnswerPart::Kind::head;
    if (head_came && part.status >= 200) {
      head = std::move(part);
      break;
    }
    if (got == AnswerChannel::RecvStatus::cancelled) {
      // Nobody waits for this answer any more: the job ends and its place goes back now.
      forget_job(state, id);
      release();
      logf("runtime: {} {} \xE2\x86\x90 {} \xE2\x86\x92 no answer ({} ms, cut: {})", ctx.method, log_target,
           ctx.caller, elapsed_ms(), cut_text(Cut::client_gone));
      return;
    }
    // Data or end before the head is lost. The limits are looked at on every wake-up, so a page
    // that sends parts but never a head still meets them.
    const auto waited = state.clock->now() - received_at;
    std::uint16_t status = 0;
    const char* code = nullptr;
    std::string message;
    if (head_came) {
      // An interim status (100 Continue, 101 Switching Protocols...) is no answer: a client that
      // took it for the final one would wait for another.
      status = 502, code = "engine_bad_status", message = fmt::format(msg::engine_bad_status, part.status);
    } else if (got == AnswerChannel::RecvStatus::closed) {
      status = 503, code = "engine_reloaded", message = msg::engine_reloaded;
    } else if (!is_engine_connected(state)) {
      status = 503, code = "engine_not_running", message = msg::engine_not_running_during;
    } else if (waited > kNoHeadLimit) {
      status = 504, code = "engine_timeout", message = msg::engine_timeout;
    } else if (waited > kNotTakenLimit && job_is_pending(state, id)) {
      status = 503, code = "engine_not_polling", message = msg::engine_not_polling;
    } else {
      continue;
    }
    forget_job(state, id);
    logf("runtime: {} {} \xE2\x86\x90 {} \xE2\x86\x92 {} {}", ctx.method, log_target, ctx.caller, status, code);
    release();
    return api_error_reply(req, status, code, message, ctx.cors);
  }

  StreamedAnswer out;
  const bool started = out.start(req, head.status, relayed_headers(head, ctx.cors));
  if (!out.has_body()) release();  // the head is the whole answer
  if (!started) {
    forget_job(state, id);
    release();
    logf("runtime: {} {} \xE2\x86\x90 {} \xE2\x86\x92 {} ({} ms, 0 B, cut: {})", ctx.method, log_target, ctx.caller,
         head.status, elapsed_ms(), cut_text(Cut::client_gone));
    return;
  }

  Cut cut = Cut::none;
  auto last_part_at = state.clock->now();
  for (;;) {
    AnswerPart part;
    const auto gap = state.clock->now() - last_part_at;
    const auto got = answers->receive(part, gap < kPartGapLimit ? kPartGapLimit - gap : std::chrono::seconds(0));
    if (got == AnswerChannel::RecvStatus::closed) {
      cut = Cut::page_gone;
      break;
    }
    if (got == AnswerChannel::RecvStatus::cancelled) {
      // An answer without a body was whole once its head went out.
      if (out.has_body()) cut = Cut::client_gone;
      break;
    }
    if (got == AnswerChannel::RecvStatus::timeout) {
      if (state.clock->now() - last_part_at >= kPartGapLimit) {
        cut = Cut::page_silent;
        break;
      }
      continue;
    }
    last_part_at = state.clock->now();
    if (part.kind == AnswerPart::Kind::end) break;
    if (part.kind != AnswerPart::Kind::data) continue;
    if (!out.write(std::move(part.data))) {
      cut = Cut::client_gone;
      break;
    }
  }

  forget_job(state, id);
  answers.reset();
  release();
  // A cut answer still ends as a well-formed body, unless the client is gone. An answer the
  // client did not take to its end is cut too, however much was handed to the connection.
  if (cut != Cut::client_gone && !out.finish() && out.has_body()) cut = Cut::client_gone;
  logf("runtime: {} {} \xE2\x86\x90 {} \xE2\x86\x92 {} ({} ms, {} B{})", ctx.method, log_target, ctx.caller,
       head.status, elapsed_ms(), out.bytes(), cut != Cut::none ? fmt::format(", cut: {}", cut_text(cut)) : std::string());
  // The connection closes when `out` goes, after the log line, so a caller that has its answer
  // also finds the request logged.
}

}  // namespace app
