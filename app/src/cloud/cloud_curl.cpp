// The cloud agent's HTTP client on libcurl: a module of its own (plugin.h), loaded at the first
// cloud call, so a start of the app never maps libcurl and its libraries before it needs them.
#include <curl/curl.h>

#include <array>
#include <mutex>
#include <vector>

#include "app/src/cloud/cloud_transport.h"
#include "base/text/strings.h"

namespace app {
namespace {


using base::http::Header;
using base::http::HeaderList;
using base::MonoTime;

// Idle easy handles kept for reuse; each keeps its own pool of open connections.
constexpr std::size_t kMaxIdleHandles = 8;
// libcurl hands the body over in pieces of at most this size: one piece, one chunk to the page.
constexpr long kReadPiece = 16 * 1024;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// One running exchange, reached from libcurl's callbacks.
struct Call {
  UpstreamSink* sink;
  const base::Clock* clock;
  const CloudAgentBuilder* settings;
  bool head_done = false;
  bool stopped = false;
  std::uint16_t status = 0;
  HeaderList headers;
  MonoTime last_read;
  MonoTime last_write;
  curl_off_t last_dl = 0;
  curl_off_t last_ul = 0;
  std::string abort_reason;
};

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto* call = static_cast<Call*>(user);
  const std::size_t n = size * count;
  if (call->head_done) return n;  // trailers of a chunked answer: not relayed
  call->last_read = call->clock->now();
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.substr(0, 5) == "HTTP/") {
    // A new status line: an interim answer's headers are forgotten.
    call->headers.clear();
    call->status = 0;
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      int code = 0;
      for (std::size_t i = sp + 1; i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return 0;
        code = code * 10 + (line[i] - '0');
      }
      call->status = static_cast<std::uint16_t>(code);
    }
    return n;
  }
  if (line.empty()) {
    if (call->status < 200) {  // end of an interim answer (100 Continue)
      call->headers.clear();
      return n;
    }
    call->head_done = true;
    if (!call->sink->on_head(call->status, call->headers)) {
      call->stopped = true;
      return 0;
    }
    return n;
  }
  if (line.front() == ' ' || line.front() == '\t') {  // obsolete line folding
    if (!call->headers.empty()) {
      auto& value = call->headers.back().value;
      value.push_back(' ');
      value.append(trim_ows(line));
    }
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  call->headers.push_back(Header{std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* call = static_cast<Call*>(user);
  const std::size_t n = size * count;
  call->last_read = call->clock->now();
  if (!call->sink->on_data(std::string_view(data, n))) {
    call->stopped = true;
    return 0;
  }
  return n;
}

// libcurl has no time-out per socket read or write; it calls this at least about once a second
// (more often while bytes move), which is enough to end a call that made no progress for the
// read or write time-out.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  auto* call = static_cast<Call*>(user);
  const MonoTime now = call->clock->now();
  if (ulnow != call->last_ul) {
    call->last_ul = ulnow;
    call->last_write = now;
    call->last_read = now;  // waiting for the answer starts after the last byte sent
  }
  if (dlnow != call->last_dl) {
    call->last_dl = dlnow;
    call->last_read = now;
  }
  const bool sending = ultotal > 0 && ulnow < ultotal;
  if (sending && now - call->last_write > call->settings->write_timeout) {
    call->abort_reason = "write timed out: nothing could be sent for " +
                         std::to_string(call->settings->write_timeout.count() / 1000) + " s";
    return 1;
  }
  if (!sending && now - call->last_read > call->settings->read_timeout) {
    call->abort_reason = "read timed out: nothing arrived for " +
                         std::to_string(call->settings->read_timeout.count() / 1000) + " s";
    return 1;
  }
  return 0;
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool has_header(const HeaderList& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (base::iequals_ascii(h.name, name)) return true;
  }
  return false;
}

struct Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex pool_lock;
  std::vector<CURL*> idle;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }

  CURL* take() {
    {
      std::lock_guard<std::mutex> g(pool_lock);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        curl_easy_reset(h);  // keeps its open connections
        return h;
      }
    }
    return curl_easy_init();
  }
  void give_back(CURL* h) {
    {
      std::lock_guard<std::mutex> g(pool_lock);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }
};


// One agent's transfers: name lookups and TLS sessions are shared between calls; connections
// stay with their handle (libcurl does not support one connection cache used by threads at once).
class CurlTransport final : public CloudTransport {
 public:
  CurlTransport(const CloudAgentBuilder& settings, const CloudAgentOverrides& overrides, const base::Clock& clock)
      : settings_(settings), overrides_(overrides), clock_(clock) {
    global_init();
    shared_.share = curl_share_init();
    if (shared_.share) {
      curl_share_setopt(shared_.share, CURLSHOPT_LOCKFUNC, &Shared::lock);
      curl_share_setopt(shared_.share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
      curl_share_setopt(shared_.share, CURLSHOPT_USERDATA, &shared_);
      curl_share_setopt(shared_.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(shared_.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }
  ~CurlTransport() override {
    for (CURL* h : shared_.idle) curl_easy_cleanup(h);
    if (shared_.share) curl_share_cleanup(shared_.share);
  }
  UpstreamOutcome exchange(const UpstreamRequest& request, UpstreamSink& sink) override;

 private:
  const CloudAgentBuilder& settings_;
  const CloudAgentOverrides& overrides_;
  const base::Clock& clock_;
  Shared shared_;
};

UpstreamOutcome CurlTransport::exchange(const UpstreamRequest& request, UpstreamSink& sink) {
  CURL* h = shared_.take();
  if (!h) return {UpstreamOutcome::Kind::no_answer, "the HTTP client could not be set up"};

  Call call;
  call.sink = &sink;
  call.clock = &clock_;
  call.settings = &settings_;
  call.last_read = call.last_write = clock_.now();

  std::unique_ptr<curl_slist, SlistFree> list;
  const auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next) {
      (void)list.release();
      list.reset(next);
    }
  };
  for (const auto& hdr : request.headers) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    add(hdr.value.empty() ? hdr.name + ";" : hdr.name + ": " + hdr.value);
  }
  // Only the headers given go out (plus Host, User-Agent and the length): switch off the ones
  // libcurl would add on its own.
  for (const char* own : {"Accept", "Content-Type", "Expect"}) {
    if (!has_header(request.headers, own)) add(std::string(own) + ":");
  }

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (shared_.share) curl_easy_setopt(h, CURLOPT_SHARE, shared_.share);
  curl_easy_setopt(h, CURLOPT_USERAGENT, settings_.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 0L);  // no deadline for a whole call
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, settings_.follow_redirects ? 1L : 0L);
  if (!settings_.proxy_from_environment) {
    // An empty proxy switches off the proxy variables of the environment too.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  }
  if (overrides_.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, overrides_.ca_file->c_str());
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReadPiece);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header_line);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &call);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &call);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &call);

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    // Never a null pointer: libcurl would then read the body from standard input.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->empty() ? "" : request.body->data());
  }

  const CURLcode rc = curl_easy_perform(h);
  // The handle outlives this call in the pool: drop what points into this frame.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  shared_.give_back(h);

  UpstreamOutcome out;
  if (call.stopped) {
    out.kind = UpstreamOutcome::Kind::sink_stopped;
  } else if (rc != CURLE_OK) {
    out.kind = call.head_done ? UpstreamOutcome::Kind::body_failed : UpstreamOutcome::Kind::no_answer;
    out.error = !call.abort_reason.empty() ? call.abort_reason
                : errbuf[0] != '\0'         ? std::string(errbuf)
                                            : std::string(curl_easy_strerror(rc));
  } else if (!call.head_done) {
    out.kind = UpstreamOutcome::Kind::no_answer;
    out.error = "the provider sent no answer";
  }
  return out;
}

std::unique_ptr<CloudTransport> make_transport(const CloudAgentBuilder& settings, const CloudAgentOverrides& overrides,
                                               const base::Clock& clock) {
  return std::make_unique<CurlTransport>(settings, overrides, clock);
}

const CloudTransportPlugin kCurl{&make_transport};

}  // namespace
}  // namespace app

extern "C" __attribute__((visibility("default"))) const app::CloudTransportPlugin* qb_cloud_curl() { return &app::kCurl; }
