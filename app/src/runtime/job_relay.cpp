// A Runtime API request as a job: the body travels to the engine page inside the job, and the
// page's answer comes back in parts that are relayed to the caller as they arrive.
#include "app/src/runtime/job_relay.h"

#include <fmt/format.h>

#include "app/src/common/log.h"
#include "base/text/strings.h"

namespace app {
namespace {

constexpr std::size_t kBodyLimit = 32 * 1024 * 1024;
constexpr auto kHeadWaitStep = std::chrono::seconds(2);
constexpr auto kNotTakenLimit = std::chrono::seconds(40);
constexpr auto kNoHeadLimit = std::chrono::seconds(900);
constexpr auto kPartGapLimit = std::chrono::seconds(600);

enum class BodyRead { ok, failed, too_large };

BodyRead read_job_body(Request& req, std::string& out) {
  auto& reader = req.body();
  char buf[65536];
  for (;;) {
    const auto n = reader.read(buf, sizeof buf);
    if (!n) return BodyRead::failed;
    if (*n == 0) return BodyRead::ok;
    if (out.size() + *n > kBodyLimit) return BodyRead::too_large;
    out.append(buf, *n);
  }
}

bool header_dropped(const std::string& name, const std::string& value) {
  static constexpr std::string_view kDropped[] = {"vary",       "trailer",    "upgrade",        "connection",
                                                  "keep-alive", "set-cookie", "content-length", "transfer-encoding"};
  if (name.find_first_of("\r\n:") != std::string::npos) return true;
  if (value.find_first_of("\r\n") != std::string::npos) return true;
  const std::string lower = base::ascii_lower(name);
  if (lower.starts_with("access-control-")) return true;
  for (auto d : kDropped)
    if (lower == d) return true;
  return false;
}

std::string relayed_head(const AnswerPart& head, const HeaderPairs& cors, bool has_body) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", head.status, status_reason(head.status));
  for (const auto& [name, value] : head.headers) {
    if (header_dropped(name, value)) continue;
    out += name + ": " + value + "\r\n";
  }
  for (const auto& [name, value] : cors) out += name + ": " + value + "\r\n";
  out += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n";
  out += has_body ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: 0\r\n\r\n";
  return out;
}

}  // namespace

void relay_job(RuntimeState& state, Request& req, const ApiRequestContext& ctx) {
  std::string body;
  const auto release = [&] {
    if (ctx.admission) ctx.admission->release();
  };
  if (ctx.method != "GET" && ctx.method != "HEAD") {
    switch (read_job_body(req, body)) {
      case BodyRead::failed:
        release();
        return api_error_reply(req, 400, "body_unreadable", msg::body_unreadable, ctx.cors);
      case BodyRead::too_large:
        release();
        return api_error_reply(req, 413, "request_too_large", msg::request_too_large, ctx.cors);
      case BodyRead::ok: break;
    }
  }

  RuntimeJob job;
  job.method = ctx.method;
  job.path = req.target();
  job.headers = forward_headers(req.headers());
  job.body = std::move(body);
  job.remote = ctx.loopback ? "loopback" : "lan";
  const auto received_at = state.clock->now();
  const std::string log_target = req.target().substr(0, req.target().find('?'));

  auto [id, answers] = submit_job(state, std::move(job));

  AnswerPart head;
  for (;;) {
    AnswerPart part;
    const auto got = answers->receive(part, kHeadWaitStep);
    if (got == AnswerChannel::RecvStatus::item) {
      if (part.kind == AnswerPart::Kind::head) {
        head = std::move(part);
        break;
      }
      continue;  // data or end before the head is lost
    }
    const auto waited = state.clock->now() - received_at;
    std::uint16_t status = 0;
    const char* code = nullptr;
    const char* message = nullptr;
    if (got == AnswerChannel::RecvStatus::closed) {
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

  const bool has_body = ctx.method != "HEAD" && head.status != 204 && head.status != 304;
  auto out = req.into_raw_writer();
  if (!has_body) release();  // the head is the whole answer
  if (!out || !out->write(relayed_head(head, ctx.cors, has_body)) || !out->flush()) {
    forget_job(state, id);
    return;
  }

  std::uint64_t bytes = 0;
  std::optional<std::string> cut;
  for (;;) {
    AnswerPart part;
    const auto got = answers->receive(part, kPartGapLimit);
    if (got == AnswerChannel::RecvStatus::closed) {
      cut = "the page went away mid-answer";
      break;
    }
    if (got == AnswerChannel::RecvStatus::timeout) {
      cut = "no data from the engine for 10 minutes";
      break;
    }
    if (part.kind == AnswerPart::Kind::end) break;
    if (part.kind != AnswerPart::Kind::data || !has_body || part.data.empty()) continue;
    bytes += part.data.size();
    const bool ok = out->write(fmt::format("{:x}\r\n", part.data.size())) && out->write(part.data) &&
                    out->write("\r\n") && out->flush();
    if (!ok) {
      cut = "client closed the connection";
      break;
    }
  }

  forget_job(state, id);
  answers.reset();
  release();
  if (has_body && cut != "client closed the connection") {
    out->write("0\r\n\r\n");
    out->flush();
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(state.clock->now() - received_at).count();
  logf("runtime: {} {} \xE2\x86\x90 {} \xE2\x86\x92 {} ({} ms, {} B{})", ctx.method, log_target, ctx.caller, head.status,
       ms, bytes, cut ? ", cut: " + *cut : std::string());
  // Dropping the writer closes the connection, after the log line, so a caller that has its
  // answer also finds the request logged.
}

}  // namespace app
