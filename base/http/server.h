#pragma once
// The embedded HTTP/1.1 server: bind to an address and port, then take requests from any number
// of threads with recv()/recv_timeout(). Each connection has one owner, an I/O thread of the
// server (Asio's asynchronous operations): only it reads and writes the socket. It reads heads,
// hands requests out, fills the buffers that body readers hand it, writes answers and files,
// drains or discards unread bodies, keeps idle connections alive and reports their progress to
// the admission that decides, when the connection cap is reached, which one gives way
// (admission.h). A connection has one answer in flight: its next request is taken once the
// answer before it has left (the system has sent it to the client), as far as anything may be
// left: what the system holds is looked at when an answer had to wait for room, once 16 KiB
// have gone since the last look, and at every answer once the cap is near. Request threads keep a
// blocking API over completions from that thread: body bytes, room to write, the next request on
// a kept connection and the client's leaving. No caller's thread waits on a slow client beyond
// the server's time-outs. Anything Beast or Asio throws is caught at the connection's edge: the
// client gets 400 or 431 and the connection closes.
//
// No Beast or Asio type appears in this header: the programs see only these classes.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/sync/byte_budget.h"
#include "base/sync/clock.h"

namespace base::http {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
using HeaderList = std::vector<Header>;

// The peer of a connection.
struct PeerAddress {
  std::string ip;  // standard text: "127.0.0.1", "::1", "::ffff:127.0.0.1", "fe80::1"
  std::uint16_t port = 0;
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first 4 bytes, IPv6 in all 16
  bool loopback() const;                 // 127.0.0.0/8, ::1, ::ffff:127.0.0.0/104
};

// Who may be served: asked once for each accepted connection with both its ends, before anything
// is read from it; a connection it refuses is closed at once. Runs on the server's accepting
// thread, so it answers quickly (it may ask the system, never the peer). Any log line is its own.
class ConnectionGate {
 public:
  virtual ~ConnectionGate() = default;
  virtual bool admit(const PeerAddress& local, const PeerAddress& peer) = 0;
  // The local user at the other end of a loopback connection it admitted, for sharing the cap
  // among users (admission.h); nothing when it cannot say (the peer is then its address). Asked
  // only once the cap is near, on an accepting thread, at most once per connection.
  virtual std::optional<unsigned> peer_user(const PeerAddress& local, const PeerAddress& peer) {
    (void)local, (void)peer;
    return std::nullopt;
  }
};

class ConnectionAdmission;

// Limits and time-outs of a server's connections.
struct ServerOptions {
  std::size_t max_head_bytes = 64 * 1024;                // request line + headers, exactly; a
                                                         // chunked body's trailers count too
  std::chrono::milliseconds head_timeout{30'000};        // to receive a whole head (also idle keep-alive)
  std::chrono::milliseconds body_read_timeout{120'000};  // without progress while reading a body
  std::chrono::milliseconds write_timeout{120'000};      // without progress while writing
  // The slowest body the server waits for: fewer than `body_floor_bytes` arriving in a
  // `body_floor_window` of waiting for them ends the request with 408 (or, once answered, ends
  // the connection), so a trickle of bytes holds no connection for long.
  std::size_t body_floor_bytes = 1024;
  std::chrono::milliseconds body_floor_window{10'000};
  // This server's cap: at it (or at its admission's, for all the servers that share it), a new
  // connection takes the place of another (admission.h). In line to give way: one idle (kept
  // alive, or without a whole head yet) or with a body still to come (read by its handler, not
  // yet asked for, or read away after the answer), from the client's last byte; or one whose
  // client has taken no byte of its answer for `answer_stall` (the answer waits to be written, or
  // written, waits to be sent), from the last byte it took. A handler at work, or an answer the
  // client takes, gives way only to a newcomer of a peer that holds fewer. When none may, the
  // newcomer is closed at once, unless written answers of its own peer wait on their clients:
  // then it is held, unread, for up to twice `answer_stall` until one of them gives way.
  std::size_t max_connections = 2048;
  std::chrono::milliseconds answer_stall{1'000};
  std::size_t max_connections_per_address = 128;         // per peer address; loopback peers exempt
  std::size_t io_threads = 2;
  // Told (at most once a minute per address) when a connection cap closes connections.
  std::function<void(std::string_view)> log;
  // A client that sends its request and then shuts its sending side (a half-close, as `nc -N`
  // does) has sent all it will and gets its answer: the end of its stream that comes with the
  // request, or this soon after its last byte, is taken as that, whatever the answer has come to
  // (not begun, streaming, written). A later end, while the request is out, means the client gave
  // up and left; it is taken as that only once the server has seen the stream still open after
  // the grace (the I/O thread looks then, and when the answer begins or a wait for the client's
  // leaving starts), so an end that a busy thread reads late is never taken for a departure.
  std::chrono::microseconds half_close_grace{10'000};
  // The clock of every time-out and of progress; nothing: the real one. With another (a test's
  // fake clock) the server looks at its time-outs every few milliseconds of real time.
  std::shared_ptr<base::Clock> clock;
  // Nothing: every connection is served (up to the caps above).
  std::shared_ptr<ConnectionGate> gate;
  // Who is let in and who gives way, shared with the process's other servers; nothing: the
  // process's own (ConnectionAdmission::process()).
  std::shared_ptr<ConnectionAdmission> admission;
};

// Reads one request's body, undoing Content-Length or chunked framing. The first read answers
// "Expect: 100-continue". Used by one thread at a time; a read blocks that thread until some
// bytes are there or the body ends, bounded by the server's body time-out without progress.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Up to `n` bytes into `buf`: the count, 0 at the end of the body, or nothing when the
  // connection failed, timed out or the framing is broken (the body is then unusable).
  virtual std::optional<std::size_t> read(char* buf, std::size_t n) = 0;
  // The length the request announced (Content-Length), when it announced one.
  virtual std::optional<std::uint64_t> announced_length() const { return std::nullopt; }
  // A body longer than `n` bytes fails the read as soon as its framing says so (a chunk size
  // past the limit fails at once, not after the time-out). Before the first read.
  virtual void limit(std::uint64_t n) { (void)n; }
  // Whether a failed read failed because the body is longer than the limit.
  virtual bool over_limit() const { return false; }
};

// Where the bytes of bodies held at once are counted (a server's budget for them): a body takes
// room before its bytes are read, waiting up to `wait` of `clock`'s time each time it needs more.
struct BodyRoom {
  base::ByteBudget& budget;
  std::chrono::nanoseconds wait;
  base::Clock& clock;
};

// Reads the whole body, at most `limit` bytes, into a string sized once, never zero-filled and
// never grown: from the announced length, or for a body of unknown length (chunked) from `limit`,
// its pages backed only as bytes arrive; such a body is then moved into a string of its own size
// when it filled at most half. So `bytes.capacity()` is what the body holds, never more than
// `limit` (no limit: the buffer doubles as it fills) and never more than twice its length.
// With `room`, `lease` counts what the body holds, taken before its bytes are read: a body of
// known length takes all of it first; one of unknown length a first step (64 KiB), then twice
// what it holds each time its bytes fill what it took, so it never counts more than twice its
// bytes or that step, whatever its limit. No room in time stops the read with `no_room`, a buffer
// that cannot be allocated with `no_memory`; the body is then left partly read.
struct WholeBody {
  enum class Status { ok, unreadable, too_large, no_room, no_memory };
  Status status = Status::ok;
  std::string bytes;                           // the body when ok
  std::optional<base::ByteBudget::Lease> lease;  // with `room`, when ok
};
WholeBody read_whole_body(BodyReader& reader, std::size_t limit, const BodyRoom* room = nullptr);
// The same; nothing when reading fails, the body is longer or its buffer cannot be allocated.
std::optional<std::string> read_body_up_to(BodyReader& reader, std::size_t limit);
// The first `limit` bytes of a body (all of a shorter one); the rest is left unread. A failed
// read ends it: `bytes` then holds what was read before and `failed` is set.
struct BodyPrefix {
  std::string bytes;
  bool failed = false;
};
BodyPrefix read_body_prefix(BodyReader& reader, std::size_t limit);

// True when `name` is an HTTP token; when `value` is ASCII text without control bytes (tab and
// 0x20-0x7E: what Response::add_header takes); when `value` has no control bytes but may hold
// bytes of 0x80 and above (what a relay may pass on as a peer sent it).
bool valid_header_name(std::string_view name);
bool valid_header_value(std::string_view value);
bool relayable_header_value(std::string_view value);

// A reply handed to Request::respond(). The server adds the framing headers (Content-Length,
// Connection: close when the connection ends) after the ones given here.
class Response {
 public:
  explicit Response(std::uint16_t status = 200) : status_(status) {}
  static Response bytes(std::uint16_t status, std::string body);
  // A file streamed from disk; `size` is what Content-Length announces and what is sent.
  static Result<Response> file(std::uint16_t status, const std::filesystem::path& path);

  // Adds a header when valid_header_name and valid_header_value hold; otherwise leaves it out
  // and answers false.
  bool add_header(std::string_view name, std::string_view value);

  // The connection ends after this answer ("Connection: close"), whatever the client asked.
  void end_connection() { ends_connection_ = true; }
  bool ends_connection() const { return ends_connection_; }

  std::uint16_t status() const { return status_; }
  const HeaderList& headers() const { return headers_; }
  const std::string& body() const { return body_; }
  bool has_file() const { return fd_ != nullptr; }
  std::uint64_t body_size() const;

  struct FileHandle;  // shared ownership of an open file descriptor
  std::shared_ptr<FileHandle> file_handle() const { return fd_; }
  std::string take_body() { return std::move(body_); }

 private:
  std::uint16_t status_;
  HeaderList headers_;
  std::string body_;
  std::shared_ptr<FileHandle> fd_;
  std::uint64_t file_size_ = 0;
  bool ends_connection_ = false;
};

// A streamed answer (Request::start_stream): each part goes out as one chunk, written with one
// gather write and flushed; to an HTTP/1.0 client, which cannot read chunks, as the bare bytes,
// the end of the connection ending the answer. write_part() returns at once while little is
// waiting to be written and otherwise blocks until the client has taken enough (bounded by the
// server's write time-out). The connection closes once everything queued is written and the
// writer is gone. One thread at a time.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Queues one part (an empty part, or any part of an answer without a body, is skipped). False
  // once the client has gone or a write failed.
  virtual bool write_part(std::string data) = 0;
  // Ends the body (the last chunk) and waits until everything is written. False when it failed.
  // The connection itself closes when the writer is dropped.
  virtual bool finish() = 0;
};

// The connection itself, for exact bytes written by hand (test peers that must send malformed or
// unusual answers). Bytes are buffered until flush(), which waits until they are written. Each
// call fails (false) once the peer is gone or a write times out. Dropping it closes the connection.
class RawWriter {
 public:
  virtual ~RawWriter() = default;
  virtual bool write(std::string_view bytes) = 0;
  virtual bool flush() = 0;
};

class Connection;
struct ServerCore;
struct FollowUp;

// One received request. Answer it once with respond() or start_stream(), or take the connection
// with into_raw_writer(). A request dropped without either is answered 500 with an empty body,
// unless its client is known to have gone (peer_closed()): its connection just closes.
// Not thread-safe: one thread owns it at a time.
class Request {
 public:
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const std::optional<PeerAddress>& peer() const { return peer_; }
  const std::string& method() const { return method_; }  // as received
  const std::string& target() const { return target_; }  // the raw request target
  const HeaderList& headers() const { return headers_; }  // in order, duplicates kept
  bool http10() const { return http10_; }                 // an HTTP/1.0 client
  BodyReader& body();

  // Hands the reply to the connection's I/O thread and returns at once; a HEAD request gets the
  // headers without the body. An unread body is drained there when that is cheap, otherwise the
  // connection closes after the answer. False when the client is known to have gone
  // (peer_closed()); later calls do nothing and answer false.
  bool respond(Response response);

  // Keep-alive requests handled one after another on one thread. Call hold_connection() before
  // answering: the connection's next request is then kept for next_request() on this thread
  // instead of being handed out by recv() (it is handed out when next_request() finds nothing in
  // time, or when this request is dropped without asking). The connection waits on the I/O
  // thread either way.
  void hold_connection() { hold_ = true; }
  // The client's next request on this connection when its head is there within `wait`, to be
  // handled by the caller; nullptr otherwise. Blocks up to `wait`; does nothing unless the
  // connection was held.
  std::unique_ptr<Request> next_request(std::chrono::milliseconds wait);

  // Starts a streamed answer: "HTTP/1.1 <status> <reason>", the headers that pass
  // valid_header_name and relayable_header_value (others are left out), then the framing line:
  // "Content-Length: 0" without a body, "Transfer-Encoding: chunked" with one (nothing for an
  // HTTP/1.0 client). Waits until the head is written; nullptr when already answered or the head
  // could not be written. The connection closes at the end whatever the headers say.
  std::unique_ptr<StreamWriter> start_stream(std::uint16_t status, std::string_view reason, const HeaderList& headers,
                                             bool has_body);

  // Hands over the connection for a hand-written answer; nullptr when already answered.
  std::unique_ptr<RawWriter> into_raw_writer();
  bool answered() const { return answered_; }
  // True once the client is known to have gone: it closed or reset the connection, a write to
  // it failed, or the connection broke or was ended. A client that shut its sending side right
  // after its request (a half-close, ServerOptions::half_close_grace) has not gone: it waits for
  // its answer, which goes out in full; if it had closed rather than half-closed, it resets the
  // connection when the answer reaches it, and that is heard at once. A request whose stream
  // ended later than the grace hears it as soon as the server has seen the stream open after the
  // grace; registering on_peer_closed() is one such look.
  bool peer_closed() const;
  // `done` runs once, on the connection's I/O thread, when peer_closed() becomes true (at once
  // when it is already). For long waits that must end as soon as nobody listens: `done` only
  // wakes the waiter (it must be quick, and not call into this request). Returns once the I/O
  // thread has taken it and looked at the stream, so an end the client sends afterwards is
  // judged by the time it comes.
  void on_peer_closed(std::function<void()> done);

 private:
  friend struct ServerCore;
  Request(std::shared_ptr<ServerCore> core, std::shared_ptr<Connection> conn, std::optional<PeerAddress> peer,
          std::string method, std::string target, HeaderList headers, bool head_method, bool http10,
          bool keep_alive, std::optional<std::uint64_t> announced);

  std::shared_ptr<ServerCore> core_;  // declared first: outlives the connection below
  std::shared_ptr<Connection> conn_;
  std::optional<PeerAddress> peer_;
  std::string method_;
  std::string target_;
  HeaderList headers_;
  bool head_method_;
  bool http10_;
  bool keep_alive_;  // the client asked to go on after this request
  std::optional<std::uint64_t> announced_;
  bool answered_ = false;
  bool hold_ = false;
  std::shared_ptr<FollowUp> follow_;  // a held connection's next request, once answered
  std::unique_ptr<BodyReader> body_reader_;
};

class Server {
 public:
  // Binds and starts listening on `ip` ("127.0.0.1", "::1", "192.168.1.20") and `port` (0 picks a
  // free port) and starts the server's I/O threads. SO_REUSEADDR only, never SO_REUSEPORT. The
  // error text is the system's, for example "Address already in use (os error 98)".
  static Result<std::shared_ptr<Server>> bind(const std::string& ip, std::uint16_t port,
                                              ServerOptions options = {});
  // close(); the I/O threads end and are joined once the last request handed out is gone.
  ~Server();

  std::uint16_t port() const;
  const std::string& ip() const;
  // The connections it holds at once: ServerOptions::max_connections, or its admission's cap
  // when that is lower (the connections of all the servers that share it fit that together).
  std::size_t connection_cap() const;

  // The next request, waiting as long as needed; an error once the server is closed.
  Result<std::unique_ptr<Request>> recv();
  // The next request, or nullptr after `timeout`; an error once the server is closed.
  Result<std::unique_ptr<Request>> recv_timeout(std::chrono::milliseconds timeout);

  // Stops accepting and closes the listening socket before it returns (the address can be bound
  // again at once), drops queued requests, closes idle connections and makes every waiting and
  // later recv() fail. Requests already handed out are answered as usual; their connections
  // close afterwards.
  void close();
  // close(), then ends every connection (body reads and writes in progress fail) and joins the
  // I/O threads before it returns.
  void shutdown();

  // Serves an already connected stream socket (taking ownership) as if it had been accepted:
  // tests and the fuzz target drive the server in process through a socket pair.
  Status serve_socket(int fd);

 private:
  explicit Server(std::shared_ptr<ServerCore> core);
  std::shared_ptr<ServerCore> core_;
};

// A keep-alive client served on the thread that answered it, without a hand-off between threads.
struct FollowUps {
  // How long the free thread waits for the client's next request on the connection it answered:
  // short, so that an idle thread is soon its pool's again.
  std::chrono::milliseconds wait{2};
  int turns = 1024;  // at most this many requests in a row, then the thread goes back to its pool
};

// Serves `req` on the calling thread, its connection held (hold_connection), and then the
// client's next requests on that connection while each comes within `follow.wait`, up to
// `follow.turns` in all. `serve` answers the request it is given, or takes it away (moves it
// out); it answers false to stop after this one. The number of requests served.
template <class Serve>
int serve_follow_ups(std::unique_ptr<Request> req, Serve&& serve, const FollowUps& follow = {}) {
  int served = 0;
  while (req && served < follow.turns) {
    req->hold_connection();
    const bool go_on = serve(req);
    ++served;
    if (!go_on || !req || served >= follow.turns) break;
    req = req->next_request(follow.wait);
  }
  return served;
}

}  // namespace base::http
