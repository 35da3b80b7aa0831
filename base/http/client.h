#pragma once
// The HTTP client both programs use (libcurl underneath): blocking calls, one per calling thread
// at a time, any number of threads at once (connections are kept in a small pool of handles
// between calls). Run calls from tasks on the async run time's blocking pool.
//
// Time-outs: connecting has its own limit; the read time-out ends a call when no byte of the
// answer arrived for that long (waiting for the head or between pieces of the body), the write
// time-out when no byte of the request could be sent; a request may add a limit for the whole
// call. Those are measured on the settings' clock, so a fake clock moved by a test ends a stalled
// call (checked about once a second). A call can also be stopped by the request's cancel flag or
// by its sink.
//
// Errors (base::Err): timeout for the time-outs, cancelled for the cancel flag and a sink that
// said stop, too_large for a body over a cap, invalid for a malformed URL, unsupported for another
// scheme than http and https, io for everything else (name lookup, connect, TLS, a cut answer).
// The message is the client's description, without the URL.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/server.h"
#include "base/result.h"
#include "base/sync/clock.h"

namespace base::http {

struct ClientSettings {
  std::string user_agent;                             // empty: libcurl's own
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds read_timeout{0};          // 0: none
  std::chrono::milliseconds write_timeout{0};         // 0: none
  bool follow_redirects = true;
  long max_redirects = 10;
  // Proxies as libcurl reads them from the environment (http_proxy, https_proxy, all_proxy,
  // no_proxy); false ignores them and connects directly.
  bool proxy_from_environment = true;
  std::size_t max_idle_connections = 10;              // kept open between calls
  std::optional<std::filesystem::path> ca_file;       // instead of the system's roots
  std::size_t read_piece = 0;                         // most bytes per on_data; 0: libcurl's default
  std::shared_ptr<Clock> clock;                       // the real clock when none is given
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;                           // in order, names as given
  std::optional<std::string_view> body;         // sent as it is (also when empty)
  // Only the headers given go out (with Host, User-Agent and the body's length): the client adds
  // no Accept, Content-Type or Expect of its own.
  bool only_given_headers = false;
  std::optional<std::chrono::milliseconds> time_limit;  // for the whole call
  const std::atomic<bool>* cancel = nullptr;            // checked with every piece and every second
};

struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;                 // inclusive
  std::optional<std::uint64_t> complete;  // the whole length, when the server knows it
};

// The final head of an answer (interim 1xx answers are skipped).
struct ResponseHead {
  std::uint16_t status = 0;
  HeaderList headers;  // in the server's order
  std::string url{};   // where this answer came from, after any redirects

  // The first header of that name, any letter case.
  std::optional<std::string_view> header(std::string_view name) const;
  // Content-Length when its value is only tab and visible ASCII and an unsigned decimal (one
  // leading "+" allowed); nothing otherwise.
  std::optional<std::uint64_t> content_length() const;
  // "bytes first-last/complete" (complete may be "*"); nothing when absent or malformed.
  std::optional<ContentRange> content_range() const;
  // The complete length of a 416 answer's "bytes */complete"; nothing when absent or malformed.
  std::optional<std::uint64_t> unsatisfied_range_length() const;
  // Accept-Ranges holds "bytes" (its value only tab and visible ASCII).
  bool accepts_byte_ranges() const;
};

// A redirect answer's hop, before the client follows it.
struct Redirect {
  std::string from;      // the URL whose answer redirects
  std::string location;  // its Location header, blanks around it trimmed
  // The URL the client asks next: the Location read by libcurl's URL reader against `from` the
  // way libcurl reads it when it follows (blanks and bytes outside ASCII percent-encoded), which
  // is the URL the request goes to. Nothing when libcurl cannot read the Location as a URL; such
  // a hop is never followed.
  std::optional<std::string> url;

  // The Location for a log line or a terminal: at most 200 bytes of it, bytes outside visible
  // ASCII as "\xNN" (base::printable_ascii), since a server may send anything there.
  std::string shown_location() const;
};

// Receives an answer on the calling thread. Returning false stops the call (cancelled).
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  virtual bool on_head(const ResponseHead& head) = 0;
  virtual bool on_data(std::string_view bytes) = 0;
  // Before the client follows a redirect (every 3xx answer with a Location, the one past
  // `max_redirects` included). Returning false stops the call (cancelled) without asking the hop.
  // A hop without a `url` ends the call whatever this returns, as invalid ("the server redirected
  // to a location that is not a URL") when this returned true. The client asks exactly `url`: a
  // request that would go anywhere else is not sent and the call fails.
  virtual bool on_redirect(const Redirect& hop) {
    (void)hop;
    return true;
  }
};

struct ClientResponse {
  ResponseHead head;
  std::string body;
};

// Collects a whole answer into `out`, at most `max_body` bytes of body, announced or received;
// past that it stops the call and sets `too_large`. A HEAD answer announces the length of a body
// it does not carry: `announced_counts` false. A subclass may judge redirects (on_redirect).
class BodySink : public ResponseSink {
 public:
  BodySink(std::size_t max_body, bool announced_counts = true)
      : max_(max_body), announced_counts_(announced_counts) {}
  bool on_head(const ResponseHead& head) override;
  bool on_data(std::string_view bytes) override;

  ClientResponse out;
  bool too_large = false;

 private:
  std::size_t max_;
  bool announced_counts_;
};

// What the convenience calls take beside the URL.
struct CallOptions {
  HeaderList headers;
  std::optional<std::chrono::milliseconds> time_limit;
  const std::atomic<bool>* cancel = nullptr;
};

// A URL's scheme, host and port as the client reads the URL (a URL without a scheme gets the one
// the client would guess), scheme and host in lower case, an IPv6 host without its brackets, the
// port only when the URL writes it out. Nothing for text the client would not take as a URL.
struct UrlOrigin {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
};
std::optional<UrlOrigin> url_origin(const std::string& url);

// True for a host that is this machine whatever the name service says: "localhost", an IPv4
// address in 127.0.0.0/8 written as four decimal numbers, or ::1.
bool is_loopback_host(std::string_view host);

// True for an http or https URL that the client reads (url_origin) as addressed to a loopback
// host. Text that other URL readers may split differently (a user part, a backslash) is never
// taken for loopback.
bool is_loopback_url(const std::string& url);

class Client {
 public:
  // Fails when libcurl cannot be set up.
  static Result<std::shared_ptr<Client>> create(ClientSettings settings);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientSettings& settings() const { return settings_; }
  const Clock& clock() const { return *clock_; }

  // One call, streamed into `sink`; blocks until it ends.
  Status exchange(const ClientRequest& request, ResponseSink& sink);

  // GET into memory; a body longer than `max_body` (announced or received) fails as too_large.
  // Any status is an answer; the caller judges it.
  Result<ClientResponse> get(const std::string& url, std::size_t max_body, const CallOptions& options = {});
  // HEAD: the answer's head.
  Result<ResponseHead> head(const std::string& url, const CallOptions& options = {});
  // GET with "Range: bytes=first-" or "bytes=first-last", the body handed to `on_data` piece by
  // piece (false from it stops the call). The head comes back whatever its status; `on_data` sees
  // only the body of a 2xx answer.
  Result<ResponseHead> get_range(const std::string& url, std::uint64_t first, std::optional<std::uint64_t> last,
                                 const std::function<bool(std::string_view)>& on_data,
                                 const CallOptions& options = {});
  // POST of a JSON text ("Content-Type: application/json"), the answer into memory (at most
  // `max_body` bytes).
  Result<ClientResponse> post_json(const std::string& url, std::string_view json, std::size_t max_body,
                             const CallOptions& options = {});

 private:
  struct Pool;
  explicit Client(ClientSettings settings);
  ClientSettings settings_;
  std::shared_ptr<Clock> clock_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace base::http
