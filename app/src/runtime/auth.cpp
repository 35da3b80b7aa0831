/*
 * Decides whether a Runtime API request may go on, and writes the refusal itself when it may not,
 * so a caller that gets false must send nothing more. The order is fixed: first the block on
 * addresses with too many failures, then the key comparison, then the bookkeeping. Failure counts
 * live in state.auth_failures, shared by the request threads and touched only under
 * state.auth_lock, which is not held while a key is compared or a reply is sent.
 */
#include "app/src/runtime/auth.h"

#include "base/text/strings.h"

namespace app {
namespace {

constexpr auto kWindow = std::chrono::seconds(60);
// The tenth failure within a window still gets its 401; the next request from that address gets
// 429.
constexpr std::uint32_t kBlockAt = 10;
constexpr std::size_t kPruneAbove = 4096;

void answer_401(Request& req, const char* code, const char* hint, const base::http::HeaderList& cors) {
  nlohmann::json body = {{"error",
                          {{"code", code},
                           {"hint", hint},
                           {"layer", "corvantis-runtime"},
                           {"message", "unauthorized"},
                           {"type", "authentication_error"}}}};
  base::http::HeaderList extra = cors;
  extra.emplace_back("corvantis-auth-layer", "runtime");
  // A client without the key gets nothing more on this connection: one that pipelines keyless
  // requests costs one answer, and a connection at the cap, not a stream of work.
  json_reply(req, 401, body, extra, Then::end_connection);
}

}  // namespace

// While an address is blocked even the right key is refused, because the count is looked at before
// the key.
bool authenticate(RuntimeState& state, Request& req, std::string_view path,
                  const std::optional<std::string>& query, const std::string& caller_ip, bool loopback,
                  const base::http::HeaderList& cors) {
  const bool counted = !loopback && !caller_ip.empty();
  if (counted) {
    std::unique_lock<std::mutex> g(state.auth_lock);
    auto it = state.auth_failures.find(caller_ip);
    if (it != state.auth_failures.end()) {
      // The window runs from its first failure and later ones do not extend it, so a block ends
      // once 60 seconds have passed since then.
      const auto elapsed = state.clock->now() - it->second.window_start;
      if (elapsed > kWindow) {
        state.auth_failures.erase(it);
      } else if (it->second.failures >= kBlockAt) {
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(kWindow - elapsed).count();
        // Unlocked before replying, so a slow client cannot hold up other threads that need the
        // table.
        g.unlock();
        base::http::HeaderList extra = cors;
        // The division drops fractions: 59.5 s into the window leaves 0, which is raised to 1.
        extra.emplace_back("Retry-After", std::to_string(std::max<long long>(1, left)));
        api_error_reply(req, 429, "auth_rate_limited", msg::auth_rate_limited, extra);
        return false;
      }
    }
  }

  // Fetched once, so both comparisons below use the same key even if a rotation happens meanwhile.
  const std::string key = current_api_key(state);
  const auto header = find_header(req.headers(), "Authorization");
  const auto bearer = header ? parse_bearer(*header) : std::nullopt;
  std::optional<std::string> query_token;
  // Only paths ending in "/events" may carry the key in the query; elsewhere a token there is
  // ignored.
  if (path.size() >= 7 && path.substr(path.size() - 7) == "/events") query_token = query_param(query, "token");
  const bool pass = (bearer && base::tokens_equal(*bearer, key)) || (query_token && base::tokens_equal(*query_token, key));

  if (pass) {
    if (counted) {
      std::lock_guard<std::mutex> g(state.auth_lock);
      // A success wipes the address's earlier failures, so nine mistakes followed by the right key
      // start again from none.
      state.auth_failures.erase(caller_ip);
    }
    return true;
  }
  if (counted) {
    std::lock_guard<std::mutex> g(state.auth_lock);
    const auto now = state.clock->now();
    // A new address enters with 0 and is raised to 1 just below; a known one keeps its entry and
    // window start.
    auto [it, inserted] = state.auth_failures.try_emplace(caller_ip, AuthFailureEntry{0, now});
    if (now - it->second.window_start <= kWindow) {
      it->second.failures += 1;
    } else {
      // Reached when the window ran out between the check above and this second locking: this
      // failure opens a new window.
      it->second = AuthFailureEntry{1, now};
    }
    if (state.auth_failures.size() > kPruneAbove) {
      std::erase_if(state.auth_failures, [&](const auto& kv) { return now - kv.second.window_start > kWindow; });
    }
  }
  // The header alone picks the answer: a wrong query token without a header reads as missing, and
  // "Basic abc" as a wrong scheme.
  if (!header || authorization_blank(*header)) {
    answer_401(req, "runtime_token_missing",
               "Send Authorization: Bearer <Runtime API key>. The key is in Quellbrook \xE2\x96\xB8 Console "
               "\xE2\x96\xB8 API key.",
               cors);
  } else if (!bearer) {
    answer_401(req, "runtime_auth_scheme", "Use the form Authorization: Bearer <Runtime API key>.", cors);
  } else {
    answer_401(req, "runtime_token_mismatch",
               "This key is not the current Runtime API key. It was rotated, or it belongs to another "
               "install. Copy the key again from Quellbrook \xE2\x96\xB8 Console.",
               cors);
  }
  return false;
}

}  // namespace app
