#include "app/src/runtime/runtime_client.h"

#include <fmt/format.h>

#include "base/http/client.h"
#include "base/text/utf8.h"

namespace app {
namespace {

constexpr std::chrono::seconds kReadTimeout{180};
// More than any models list or test answer: an answer past it is kept only this far.
constexpr std::size_t kMaxAnswerBytes = 64 * 1024 * 1024;

class Collect : public base::http::ResponseSink {
 public:
  bool on_head(const base::http::ResponseHead& head) override {
    status = head.status;
    return true;
  }
  bool on_data(std::string_view bytes) override {
    // A part that would cross the cap is dropped whole, so the body can end short of it: with 10
    // bytes of room left, an 11-byte part adds nothing.
    if (body.size() + bytes.size() > kMaxAnswerBytes) return false;
    body.append(bytes);
    return true;
  }
  std::optional<std::uint16_t> status;
  std::string body;
};

}  // namespace

base::Result<OwnRuntimeAnswer> call_own_runtime(std::uint16_t port, const OwnRuntimeCall& call) {
  base::http::ClientSettings settings;
  settings.user_agent = call.user_agent;
  settings.read_timeout = kReadTimeout;
  settings.write_timeout = kReadTimeout;
  settings.follow_redirects = false;
  settings.proxy_from_environment = false;  // 127.0.0.1 is reached directly, whatever a proxy setting says
  settings.max_idle_connections = 0;
  auto client = base::http::Client::create(std::move(settings));
  if (!client) return client.failure();

  base::http::ClientRequest request;
  request.method = call.method;
  request.url = fmt::format("http://127.0.0.1:{}{}", port, call.path);
  request.only_given_headers = true;
  if (call.key) request.headers.push_back({"Authorization", "Bearer " + *call.key});
  if (call.json_body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = *call.json_body;
  }
  request.headers.push_back({"Connection", "close"});

  Collect answer;
  const base::Status done = (*client)->exchange(request, answer);
  if (!answer.status) {
    if (!done) return done.failure();
    // An exchange that succeeded without delivering a head still counts as an error, so a returned
    // answer carries a status that was received.
    return base::err(base::ErrCode::io, "no answer");
  }
  return OwnRuntimeAnswer{*answer.status, base::utf8_lossy(answer.body)};
}

OwnRuntimeAnswer get_own_runtime(std::uint16_t port, const std::string& path, const std::optional<std::string>& key) {
  OwnRuntimeCall call;
  call.path = path;
  call.key = key;
  auto answer = call_own_runtime(port, call);
  return answer ? std::move(*answer) : OwnRuntimeAnswer{};
}

}  // namespace app
