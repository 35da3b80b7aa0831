#pragma once
// Inside the server (base/http only): the shared core of one bound server (its I/O threads, the
// acceptor, the queue of requests waiting for recv(), the connection counts) and one connection
// on Asio. A connection's state belongs to its I/O thread; other threads reach it only by
// posting work there and waiting on a Completion, which the I/O side always completes (its own
// time-outs bound every operation, and closing completes whatever waits).
#include <sys/uio.h>

#include <array>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/http/server.h"
#include "base/http/wire.h"
#include "base/sync/thread.h"

namespace base::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Response::FileHandle {
  int fd = -1;
  ~FileHandle();
};

// One operation a caller's thread waits for.
class Completion {
 public:
  void complete(bool ok, std::size_t n = 0) {
    std::lock_guard<std::mutex> g(mu_);
    if (done_) return;
    done_ = true;
    ok_ = ok;
    n_ = n;
    cv_.notify_all();
  }
  // Returns once the I/O side has completed the operation: it always does, within the
  // connection's time-out after the last progress, or at once when the connection closes.
  std::pair<bool, std::size_t> wait() {
    std::unique_lock<std::mutex> g(mu_);
    while (!done_) cv_.wait_for(g, std::chrono::seconds(1));
    return {ok_, n_};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool ok_ = false;
  std::size_t n_ = 0;
};

// What a streamed answer's writer and the I/O thread share: the bytes waiting to be written.
struct StreamQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t queued_bytes = 0;
  bool failed = false;
};

struct IoThread {
  asio::io_context ctx{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::unique_ptr<JoinableThread> thread;
  // Every connection started on this thread and not yet closed, owned here: a request let go of
  // on another thread can never free a connection this thread still lists (it is closed here,
  // on the way out at the latest). Its own thread only.
  std::unordered_map<Connection*, std::shared_ptr<Connection>> live;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ServerCore& core, IoThread& io, tcp::socket socket, std::optional<PeerAddress> peer, bool counted);
  ~Connection();

  // --- on the I/O thread
  void start();
  void close();
  // Closes the connection when it waits for a head (idle keep-alive) rather than being answered.
  void close_if_idle();

  // --- from a request's thread; each hands the work to the I/O thread
  // Reads up to `n` body bytes into `buf`; `done` gets the count (0 at the end of the body).
  void read_body(char* buf, std::size_t n, std::shared_ptr<Completion> done);
  // The same on the calling thread, without waiting: body bytes already buffered or waiting in
  // the socket. Nothing when the I/O thread must do it (nothing there yet, chunked framing, an
  // interim 100 still owed, the connection failing), so the caller falls back to read_body.
  std::optional<std::size_t> read_body_now(char* buf, std::size_t n);
  // The request's thread answers or takes the connection: the body is the I/O thread's again.
  void release_body() { body_owned_ = false; }
  // `hold`: when the whole answer goes out at once on a connection that stays open, the calling
  // thread keeps the connection for next_head() (true returned in `held`) instead of handing it
  // back to the I/O thread.
  bool respond(Response response, bool head_method, bool hold, bool& held);
  // While held: the client's next request head, when it is there within `wait` (the thread then
  // owns that request's body as after a hand-out); otherwise the connection goes back to the I/O
  // thread, which reads, answers or closes from where this left off. Blocks up to `wait`, during
  // which a close on the I/O thread waits too.
  std::optional<wire::ParsedHead> next_head(std::chrono::milliseconds wait);
  // While held: back to the I/O thread, which waits for the next head.
  void give_back();
  // Writes `head`; then parts are framed as chunks (`chunked`) or sent bare.
  std::unique_ptr<StreamWriter> start_stream(std::shared_ptr<ServerCore> core, std::string head, bool chunked,
                                             bool has_body);
  std::unique_ptr<RawWriter> raw_writer(std::shared_ptr<ServerCore> core);
  // Queues `bytes` as they are (`chunked`: as one chunk) for a stream or a raw writer.
  void write_out(std::string bytes, bool chunked, std::shared_ptr<StreamQueue> queue, std::shared_ptr<Completion> done);
  // One part of a streamed answer: written at once on the calling thread when nothing is queued
  // before it and the socket takes it; what the socket does not take goes to the I/O thread
  // (`queue` counts it until written). False when the connection failed.
  bool write_part(std::string bytes, bool chunked, const std::shared_ptr<StreamQueue>& queue);
  // After everything queued is written: `done`, then (when `close_after`) a graceful close.
  void end_out(std::shared_ptr<Completion> done, bool close_after);
  // Any thread.
  bool peer_closed();
  bool gone() const { return gone_.load(); }

 private:
  friend struct ServerCore;
  enum class Phase { head, handed, answering, draining, streaming, lingering, closed };
  struct Out {
    std::string prefix;  // chunk size line, or a whole head
    std::string body;
    std::size_t body_skip = 0;  // leading bytes of `body` already written
    const char* suffix = "";
    std::shared_ptr<StreamQueue> queue;     // to tell when written
    std::shared_ptr<Completion> done;       // completed once written (end markers)
    std::shared_ptr<Response::FileHandle> file;
    std::uint64_t file_size = 0;
    std::uint64_t file_offset = 0;
    bool close_after = false;  // an end marker: close gracefully once here
    bool keep_alive = false;   // an answer: go on with the next request after it
    bool drain_first = false;  // an answer: read away the rest of the body after it
    std::size_t accounted = 0; // bytes counted in `queue`
    bool part = false;         // counted in `parts_queued_`
  };

  template <class F>
  void guarded(F&& f) noexcept;
  void on_exception();
  void arm_timer(std::chrono::milliseconds d);
  void stop_timer();

  void queue_part(Out out);
  std::size_t write_now(std::unique_lock<std::mutex>& g, iovec* iov, int n, bool& failed);
  bool take_buffered_length(char* buf, std::size_t n, std::size_t& got);
  void read_head();
  void try_head();
  // Looks for a whole head in the bytes read so far (skipping empty lines before it).
  wire::HeadScan scan_buffered_head();
  void process_head(std::size_t len);
  // The connection's state for a request whose head (`len` bytes at the front) was parsed.
  void begin_request(const wire::ParsedHead& parsed, std::size_t len);
  void fail_head(std::uint16_t status);
  void ensure_room(std::size_t want);

  void body_step();
  bool take_buffered_body();
  void finish_read(bool ok);
  void drain(std::size_t budget);

  Out answer_out(Response response, bool head_method);
  void send_response(Response response, bool head_method);
  void push_out(Out out);
  void write_next();
  void written(const boost::system::error_code& ec);
  void send_file_step();
  void after_answer(bool keep_alive, bool drain_first);
  void linger();
  void linger_read(std::size_t left);

  ServerCore& core_;
  IoThread& io_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  std::uint64_t timer_gen_ = 0;
  std::optional<PeerAddress> peer_;
  bool counted_;
  std::mutex fd_mu_;
  int fd_ = -1;                  // under fd_mu_; -1 once closed
  std::size_t parts_queued_ = 0; // under fd_mu_: stream parts the I/O thread has still to write
  std::atomic<bool> gone_{false};
  // Set while a request's thread owns the body (from the hand-out to its answer): only then does
  // that thread read body bytes itself (read_body_now), under fd_mu_.
  std::atomic<bool> body_owned_{false};

  // Set while a request's thread keeps the connection after a whole answer (respond with
  // `hold`): the I/O thread leaves it alone, as in Phase::handed, until give_back().
  bool held_ = false;

  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0, beg_ = 0, end_ = 0, scanned_ = 0;

  Phase phase_ = Phase::head;
  wire::Framing framing_ = wire::Framing::none;
  std::uint64_t remaining_ = 0;
  std::optional<wire::ChunkedDecoder> chunked_;
  bool body_done_ = true;
  bool broken_ = false;
  bool keep_alive_ = false;
  bool expect_continue_ = false;
  bool continue_sent_ = false;

  char* op_buf_ = nullptr;
  std::size_t op_n_ = 0, op_got_ = 0;
  std::shared_ptr<Completion> op_done_;

  std::deque<Out> out_;
  bool writing_ = false;
};

struct ServerCore : std::enable_shared_from_this<ServerCore> {
  ~ServerCore();

  // Runs `fn` on `io`'s thread; false once the server has stopped (then nothing runs).
  template <class F>
  bool post(IoThread& io, F&& fn) {
    std::lock_guard<std::mutex> g(run_mu);
    if (stopped) return false;
    asio::post(io.ctx, std::forward<F>(fn));
    return true;
  }

  void start_accept();
  void on_accept(const boost::system::error_code& ec, tcp::socket socket, IoThread& io);
  bool admit(const std::optional<PeerAddress>& peer);
  void release(const std::optional<PeerAddress>& peer);
  // Queues a request for recv(); false once the server is closed (nothing was made).
  bool hand_out(const std::shared_ptr<Connection>& conn, wire::ParsedHead&& head);
  std::unique_ptr<Request> make_request(const std::shared_ptr<Connection>& conn, wire::ParsedHead&& head);
  bool closing() const { return closed_flag.load(); }

  void close();
  void shutdown();

  ServerOptions options;
  std::vector<std::unique_ptr<IoThread>> io;
  std::unique_ptr<tcp::acceptor> acceptor;  // on io[0]
  std::unique_ptr<asio::steady_timer> accept_retry;
  std::string ip;
  std::uint16_t port = 0;
  std::size_t next_io = 0;  // io[0]'s thread only

  std::mutex queue_mu;
  std::condition_variable queue_cv;
  std::deque<std::unique_ptr<Request>> queue;
  bool closed = false;  // under queue_mu
  std::atomic<bool> closed_flag{false};

  bool threads_started = false;  // set once by bind()
  std::mutex run_mu;
  bool stopped = false;  // under run_mu: the I/O threads are ending or gone

  std::mutex count_mu;
  std::size_t total = 0;
  std::map<std::array<std::uint8_t, 16>, std::size_t> per_address;
  std::map<std::array<std::uint8_t, 16>, std::chrono::steady_clock::time_point> last_told;
};

}  // namespace base::http
