#include "base/http/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <array>
#include <mutex>
#include <vector>

#include "base/text/strings.h"

namespace base::http {
namespace {

bool global_init() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Tab and visible ASCII only (what a header value may hold to be read as a number or token).
bool visible_ascii(std::string_view s) {
  for (const unsigned char c : s) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// One running call, reached from libcurl's callbacks.
struct Call {
  CURL* handle;
  ResponseSink* sink;
  const Clock* clock;
  const ClientSettings* settings;
  const ClientRequest* request;
  bool head_done = false;
  bool stopped = false;
  ResponseHead head;
  MonoTime started;
  MonoTime last_read;
  MonoTime last_write;
  curl_off_t last_ul = 0;
  std::optional<Err> abort;
  std::optional<std::string> next_url;  // the redirect's URL the sink let through
};

bool cancel_requested(const Call& call) { return call.request->cancel && call.request->cancel->load(); }

// Where a redirect leads: the Location read against the URL asked with the flags libcurl itself
// uses when it follows one (spaces and bytes outside ASCII encoded, the path as it is), so the
// hop judged is the URL asked. Nothing for a Location libcurl cannot read; control bytes (a NUL
// would cut the text short here) are never read.
std::optional<std::string> followed_url(CURL* handle, const std::string& location) {
  for (const unsigned char c : location) {
    if (c < 0x20 || c == 0x7F) return std::nullopt;
  }
  char* base = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &base) != CURLE_OK || !base) return std::nullopt;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  constexpr unsigned int kFollowFlags = CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_PATH_AS_IS;
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base, 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), kFollowFlags) != CURLUE_OK) {
    return std::nullopt;
  }
  char* text = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || !text) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

// A 3xx answer's Location, judged by the sink before libcurl follows it.
bool judge_redirect(Call& call, std::string_view location) {
  Redirect hop;
  char* from = nullptr;
  if (curl_easy_getinfo(call.handle, CURLINFO_EFFECTIVE_URL, &from) == CURLE_OK && from) hop.from = from;
  hop.location = std::string(location);
  hop.url = followed_url(call.handle, hop.location);
  if (!call.sink->on_redirect(hop)) {
    call.stopped = true;
    return false;
  }
  if (!hop.url) {
    call.abort = err(ErrCode::invalid, "the server redirected to a location that is not a URL");
    return false;
  }
  call.next_url = std::move(hop.url);
  return true;
}

// Right before each request goes out: after a redirect, the URL libcurl is about to ask must be
// the one the sink judged.
int on_request_ready(void* user, char*, char*, int, int) {
  auto* call = static_cast<Call*>(user);
  if (!call->next_url) return CURL_PREREQFUNC_OK;
  char* url = nullptr;
  if (curl_easy_getinfo(call->handle, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url && *call->next_url == url) {
    return CURL_PREREQFUNC_OK;
  }
  call->abort = err(ErrCode::unsupported, "a redirect would have asked another URL than " + *call->next_url);
  return CURL_PREREQFUNC_ABORT;
}

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto* call = static_cast<Call*>(user);
  const std::size_t n = size * count;
  if (call->head_done) return n;  // trailers of a chunked answer: not passed on
  call->last_read = call->clock->now();
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.substr(0, 5) == "HTTP/") {
    // A new status line: an interim answer's or a redirect's headers are forgotten.
    call->head.headers.clear();
    call->head.status = 0;
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      int code = 0;
      for (std::size_t i = sp + 1; i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return 0;
        code = code * 10 + (line[i] - '0');
      }
      call->head.status = static_cast<std::uint16_t>(code);
    }
    return n;
  }
  if (line.empty()) {
    if (call->head.status < 200) {  // end of an interim answer (100 Continue)
      call->head.headers.clear();
      return n;
    }
    const auto location = call->head.header("Location");
    // libcurl follows a 3xx answer with a Location that is not empty (the next head is the one
    // that counts), unless the sink refuses the hop.
    if (call->settings->follow_redirects && call->head.status >= 300 && call->head.status < 400 && location &&
        !location->empty()) {
      return judge_redirect(*call, *location) ? n : 0;
    }
    call->head_done = true;
    char* url = nullptr;
    if (curl_easy_getinfo(call->handle, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) call->head.url = url;
    if (!call->sink->on_head(call->head)) {
      call->stopped = true;
      return 0;
    }
    return n;
  }
  if (line.front() == ' ' || line.front() == '\t') {  // obsolete line folding
    if (!call->head.headers.empty()) {
      auto& value = call->head.headers.back().value;
      value.push_back(' ');
      value.append(trim_ows(line));
    }
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  call->head.headers.push_back(Header{std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* call = static_cast<Call*>(user);
  const std::size_t n = size * count;
  call->last_read = call->clock->now();
  if (cancel_requested(*call)) {
    call->abort = err(ErrCode::cancelled, "cancelled");
    return 0;
  }
  if (!call->sink->on_data(std::string_view(data, n))) {
    call->stopped = true;
    return 0;
  }
  return n;
}

// libcurl has no time-out per socket read or write; it calls this at least about once a second
// (more often while bytes move), which is enough to end a call that made no progress for the
// read or write time-out, ran over its whole limit, or was cancelled.
// Bytes that arrive are timed where they are handed over (the header and body callbacks): the
// download count seen here may lag behind them, and taking its change for news would restart a
// stall's wait long after the last byte came.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  auto* call = static_cast<Call*>(user);
  const MonoTime now = call->clock->now();
  const ClientSettings& s = *call->settings;
  if (ulnow != call->last_ul) {
    call->last_ul = ulnow;
    call->last_write = now;
    call->last_read = now;  // waiting for the answer starts after the last byte sent
  }
  if (cancel_requested(*call)) {
    call->abort = err(ErrCode::cancelled, "cancelled");
    return 1;
  }
  if (call->request->time_limit && now - call->started > *call->request->time_limit) {
    call->abort = err(ErrCode::timeout, "timed out: no complete answer within " +
                                            std::to_string(call->request->time_limit->count()) + " ms");
    return 1;
  }
  const bool sending = ultotal > 0 && ulnow < ultotal;
  if (sending && s.write_timeout.count() > 0 && now - call->last_write > s.write_timeout) {
    call->abort = err(ErrCode::timeout, "write timed out: nothing could be sent for " +
                                            std::to_string(s.write_timeout.count() / 1000) + " s");
    return 1;
  }
  if (!sending && s.read_timeout.count() > 0 && now - call->last_read > s.read_timeout) {
    call->abort = err(ErrCode::timeout, "read timed out: nothing arrived for " +
                                            std::to_string(s.read_timeout.count() / 1000) + " s");
    return 1;
  }
  return 0;
}

ErrCode code_for_curl(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: return ErrCode::timeout;
    case CURLE_URL_MALFORMAT: return ErrCode::invalid;
    case CURLE_UNSUPPORTED_PROTOCOL: return ErrCode::unsupported;
    case CURLE_ABORTED_BY_CALLBACK: return ErrCode::cancelled;
    default: return ErrCode::io;
  }
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool has_header(const HeaderList& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (iequals_ascii(h.name, name)) return true;
  }
  return false;
}

Result<ClientResponse> collect(Client& client, const ClientRequest& request, std::size_t max_body) {
  BodySink sink(max_body, request.method != "HEAD");
  const Status s = client.exchange(request, sink);
  if (sink.too_large) return err(ErrCode::too_large, "the answer is larger than " + std::to_string(max_body) + " bytes");
  if (!s) return s.failure();
  return std::move(sink.out);
}

ClientRequest request_for(std::string method, const std::string& url, const CallOptions& options) {
  ClientRequest r;
  r.method = std::move(method);
  r.url = url;
  r.headers = options.headers;
  r.time_limit = options.time_limit;
  r.cancel = options.cancel;
  return r;
}

}  // namespace

std::string Redirect::shown_location() const { return printable_ascii(location, 200); }

bool BodySink::on_head(const ResponseHead& head) {
  out.head = head;
  if (!announced_counts_) return true;
  if (auto len = head.content_length(); len && *len > max_) {
    too_large = true;
    return false;
  }
  if (auto len = head.content_length(); len) out.body.reserve(static_cast<std::size_t>(*len));
  return true;
}

bool BodySink::on_data(std::string_view bytes) {
  if (bytes.size() > max_ - out.body.size()) {
    too_large = true;
    return false;
  }
  out.body.append(bytes);
  return true;
}

std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals_ascii(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> ResponseHead::content_length() const {
  const auto v = header("Content-Length");
  if (!v || !visible_ascii(*v)) return std::nullopt;
  return parse_u64_decimal(*v);
}

std::optional<ContentRange> ResponseHead::content_range() const {
  const auto v = header("Content-Range");
  if (!v || !visible_ascii(*v)) return std::nullopt;
  std::string_view s = trim_ows(*v);
  if (s.substr(0, 6) != "bytes ") return std::nullopt;
  s.remove_prefix(6);
  const auto dash = s.find('-');
  const auto slash = s.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  const auto first = parse_u64_decimal(s.substr(0, dash));
  const auto last = parse_u64_decimal(s.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange r{*first, *last, std::nullopt};
  const std::string_view complete = s.substr(slash + 1);
  if (complete != "*") {
    auto c = parse_u64_decimal(complete);
    if (!c || *c <= *last) return std::nullopt;
    r.complete = *c;
  }
  return r;
}

std::optional<std::uint64_t> ResponseHead::unsatisfied_range_length() const {
  const auto v = header("Content-Range");
  if (!v || !visible_ascii(*v)) return std::nullopt;
  const std::string_view s = trim_ows(*v);
  if (s.substr(0, 8) != "bytes */") return std::nullopt;
  return parse_u64_decimal(s.substr(8));
}

bool ResponseHead::accepts_byte_ranges() const {
  const auto v = header("Accept-Ranges");
  return v && visible_ascii(*v) && v->find("bytes") != std::string_view::npos;
}

std::optional<UrlOrigin> url_origin(const std::string& url) {
  if (!global_init()) return std::nullopt;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME) != CURLUE_OK) return std::nullopt;
  const auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(u.get(), which, &text, 0) != CURLUE_OK || !text) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME);
  auto host = part(CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
  std::optional<std::uint16_t> port;
  if (const auto written = part(CURLUPART_PORT)) {
    const auto value = parse_u64_decimal(*written);
    if (!value || *value > 65535) return std::nullopt;
    port = static_cast<std::uint16_t>(*value);
  }
  return UrlOrigin{ascii_lower(*scheme), ascii_lower(*host), port};
}

bool is_loopback_host(std::string_view host) {
  if (iequals_ascii(host, "localhost")) return true;
  const std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool is_loopback_url(const std::string& url) {
  if (url.find_first_of("@\\") != std::string::npos) return false;
  const auto origin = url_origin(url);
  return origin && (origin->scheme == "http" || origin->scheme == "https") && is_loopback_host(origin->host);
}

// Idle easy handles kept for reuse; each keeps its own open connections (libcurl does not
// support one connection cache used by threads at once). Name lookups and TLS sessions are
// shared between calls.
struct Client::Pool {
  CURLSH* share = nullptr;
  CURLSHcode share_rc = CURLSHE_OK;  // the first share setting that did not take
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex pool_lock;
  std::vector<CURL*> idle;
  std::size_t max_idle = 0;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Pool*>(user)->locks[static_cast<std::size_t>(data)].unlock();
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
      if (idle.size() < max_idle) {
        idle.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }
};

Result<std::shared_ptr<Client>> Client::create(ClientSettings settings) {
  if (!global_init()) return err(ErrCode::unsupported, "libcurl could not be set up");
  std::shared_ptr<Client> client(new Client(std::move(settings)));
  if (client->pool_->share_rc != CURLSHE_OK) {
    return err(ErrCode::unsupported,
               std::string("the HTTP client refused a setting: ") + curl_share_strerror(client->pool_->share_rc));
  }
  return client;
}

Client::Client(ClientSettings settings)
    : settings_(std::move(settings)), clock_(settings_.clock ? settings_.clock : real_clock()),
      pool_(std::make_unique<Pool>()) {
  pool_->max_idle = settings_.max_idle_connections;
  pool_->share = curl_share_init();
  if (pool_->share) {
    // Checked in order: without its lock functions a share used by two calls at once races.
    CURLSHcode& rc = pool_->share_rc;
    const auto set = [&](CURLSHoption opt, auto value) {
      if (rc == CURLSHE_OK) rc = curl_share_setopt(pool_->share, opt, value);
    };
    set(CURLSHOPT_LOCKFUNC, &Pool::lock);
    set(CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
    set(CURLSHOPT_USERDATA, pool_.get());
    set(CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    set(CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

Client::~Client() {
  for (CURL* h : pool_->idle) curl_easy_cleanup(h);
  if (pool_->share) curl_share_cleanup(pool_->share);
}

Status Client::exchange(const ClientRequest& request, ResponseSink& sink) {
  CURL* h = pool_->take();
  if (!h) return err(ErrCode::io, "the HTTP client could not be set up");

  Call call;
  call.handle = h;
  call.sink = &sink;
  call.clock = clock_.get();
  call.settings = &settings_;
  call.request = &request;
  call.started = call.last_read = call.last_write = clock_->now();

  std::unique_ptr<curl_slist, SlistFree> list;
  bool list_ok = true;
  const auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) {
      list_ok = false;
      return;
    }
    (void)list.release();
    list.reset(next);
  };
  for (const auto& hdr : request.headers) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    add(hdr.value.empty() ? hdr.name + ";" : hdr.name + ": " + hdr.value);
  }
  if (request.only_given_headers) {
    for (const char* own : {"Accept", "Content-Type", "Expect"}) {
      if (!has_header(request.headers, own)) add(std::string(own) + ":");
    }
  }

  char errbuf[CURL_ERROR_SIZE] = {0};
  // Every option is checked: a setting that does not take (an old libcurl, no memory) must not
  // leave a call running with looser limits than asked for.
  CURLcode set_rc = CURLE_OK;
  const auto set = [&](CURLoption opt, auto value) {
    if (set_rc == CURLE_OK) set_rc = curl_easy_setopt(h, opt, value);
  };
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_NOSIGNAL, 1L);
  if (pool_->share) set(CURLOPT_SHARE, pool_->share);
  if (!settings_.user_agent.empty()) set(CURLOPT_USERAGENT, settings_.user_agent.c_str());
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
  // With the real clock libcurl enforces the whole limit to the millisecond; the progress check
  // enforces it on any clock.
  const bool real = clock_.get() == real_clock().get();
  set(CURLOPT_TIMEOUT_MS, real && request.time_limit ? static_cast<long>(request.time_limit->count()) : 0L);
  set(CURLOPT_FOLLOWLOCATION, settings_.follow_redirects ? 1L : 0L);
  if (settings_.follow_redirects) set(CURLOPT_MAXREDIRS, settings_.max_redirects);
  set(CURLOPT_MAXCONNECTS, static_cast<long>(std::max<std::size_t>(settings_.max_idle_connections, 1)));
  if (!settings_.proxy_from_environment) {
    // An empty proxy switches off the proxy variables of the environment too.
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");
  }
  if (settings_.ca_file) set(CURLOPT_CAINFO, settings_.ca_file->c_str());
  if (settings_.read_piece > 0) set(CURLOPT_BUFFERSIZE, static_cast<long>(settings_.read_piece));
  set(CURLOPT_HTTPHEADER, list.get());
  set(CURLOPT_HEADERFUNCTION, &on_header_line);
  set(CURLOPT_HEADERDATA, &call);
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, &call);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &on_progress);
  set(CURLOPT_XFERINFODATA, &call);
  set(CURLOPT_PREREQFUNCTION, &on_request_ready);
  set(CURLOPT_PREREQDATA, &call);
  if (request.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else {
    set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    // Never a null pointer: libcurl would then read the body from standard input.
    set(CURLOPT_POSTFIELDS, request.body->empty() ? "" : request.body->data());
  }

  CURLcode rc = set_rc;
  if (set_rc == CURLE_OK && list_ok) rc = curl_easy_perform(h);
  // The handle outlives this call in the pool: drop what points into this frame, or the handle
  // when that does not take. A handle whose transfer failed is not kept: some failures (a name
  // that does not resolve, a redirect stopped by the sink) leave it refusing the next call's
  // settings.
  const bool cleared = rc == CURLE_OK && curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr) == CURLE_OK &&
                       curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr) == CURLE_OK;
  if (cleared) {
    pool_->give_back(h);
  } else {
    curl_easy_cleanup(h);
  }

  if (!list_ok) return err(ErrCode::io, "the request's headers could not be set up");
  if (set_rc != CURLE_OK) {
    return err(ErrCode::unsupported, std::string("the HTTP client refused a setting: ") + curl_easy_strerror(set_rc));
  }
  if (call.stopped) return err(ErrCode::cancelled, "stopped by the receiver");
  if (call.abort) return *call.abort;
  if (rc != CURLE_OK) {
    return err(code_for_curl(rc), errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  }
  if (!call.head_done) return err(ErrCode::io, "the server sent no answer");
  return ok_status();
}

Result<ClientResponse> Client::get(const std::string& url, std::size_t max_body, const CallOptions& options) {
  return collect(*this, request_for("GET", url, options), max_body);
}

Result<ResponseHead> Client::head(const std::string& url, const CallOptions& options) {
  auto r = collect(*this, request_for("HEAD", url, options), 0);
  if (!r) return r.failure();
  return std::move(r->head);
}

Result<ResponseHead> Client::get_range(const std::string& url, std::uint64_t first, std::optional<std::uint64_t> last,
                                       const std::function<bool(std::string_view)>& on_data,
                                       const CallOptions& options) {
  struct RangeSink final : ResponseSink {
    const std::function<bool(std::string_view)>* fn;
    ResponseHead head;
    bool on_head(const ResponseHead& h) override {
      head = h;
      return true;
    }
    bool on_data(std::string_view bytes) override {
      if (head.status < 200 || head.status > 299) return true;  // an error page is not the file
      return (*fn)(bytes);
    }
  } sink;
  sink.fn = &on_data;
  ClientRequest request = request_for("GET", url, options);
  request.headers.push_back(
      Header{"Range", "bytes=" + std::to_string(first) + "-" + (last ? std::to_string(*last) : std::string())});
  const Status s = exchange(request, sink);
  if (!s) return s.failure();
  return std::move(sink.head);
}

Result<ClientResponse> Client::post_json(const std::string& url, std::string_view json, std::size_t max_body,
                                   const CallOptions& options) {
  ClientRequest request = request_for("POST", url, options);
  if (!has_header(request.headers, "Content-Type")) request.headers.push_back(Header{"Content-Type", "application/json"});
  request.body = json;
  return collect(*this, request, max_body);
}

}  // namespace base::http
