#pragma once
// Inside the server (base/http only): the shared core of one bound server (its I/O threads, the
// acceptor, the queue of requests waiting for recv(), its connection counts), the seat of each
// connection with its admission, and one connection on Asio. A connection belongs to its I/O thread: only that thread reads or
// writes its socket or touches its state. Other threads post work there and wait on a
// Completion, which the I/O side always completes (its own time-outs bound every operation, and
// closing completes whatever waits).
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/socket.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/http/admission.h"
#include "base/http/send_queue.h"
#include "base/http/server.h"
#include "base/http/wire.h"
#include "base/sync/thread.h"

namespace base::http {

struct ServerCore;

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Response::FileHandle {
  int fd = -1;
  ~FileHandle();
};

// One operation a caller's thread waits for.
class Completion {
 public:
  // The caller holds a reference: the waiter's wake-up comes after the lock is let go, so it
  // does not run into it.
  void complete(bool ok, std::size_t n = 0, bool over_limit = false) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (done_) return;
      done_ = true;
      ok_ = ok;
      n_ = n;
      over_limit_ = over_limit;
    }
    cv_.notify_all();
  }
  // After wait(): a body read failed because the body is longer than its limit.
  bool over_limit() {
    std::lock_guard<std::mutex> g(mu_);
    return over_limit_;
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
  bool over_limit_ = false;
  std::size_t n_ = 0;
};

// The next request of a held connection, handed from the I/O thread to the request's thread
// (next_request), or back to recv() when that thread gave up.
struct FollowUp {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<wire::ParsedHead> head;
  bool ended = false;      // the connection takes no further request
  bool abandoned = false;  // the request's thread stopped waiting
};

// What a streamed answer's writer and the I/O thread share: the bytes waiting to be written.
struct StreamQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t queued_bytes = 0;
  bool failed = false;
};

struct IoThread {
  using Time = base::MonoTime;

  asio::io_context ctx{1};
  std::shared_ptr<base::Clock> clock;  // the server's
  bool polled = false;                 // a clock other than the real one: its time is looked at often
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::unique_ptr<JoinableThread> thread;
  // Time-outs: a connection sets its deadline (a plain store, no system call) and the thread's
  // one timer wakes at the earliest deadline, closes the connections whose deadline has passed
  // and waits for the next. Its own thread only.
  asio::steady_timer sweep{ctx};
  Time sweep_at = Time::max();
  bool stopping = false;  // shutdown: no connection starts or waits any more
  void watch(Time deadline);  // makes sure the timer wakes by `deadline`
  void on_sweep();
  // Every connection started on this thread and not yet closed, owned here: a request let go of
  // on another thread can never free a connection this thread still lists (it is closed here,
  // on the way out at the latest). Its own thread only.
  std::unordered_map<Connection*, std::shared_ptr<Connection>> live;
};

// Whose a connection is, for sharing the cap: the local user at the other end (a loopback peer
// whose server's gate names it), else the peer's address; none for a socket served as given.
struct PeerKey {
  enum class Kind : std::uint8_t { none, address, user };
  Kind kind = Kind::none;
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // the address; a user's id in the first four
  auto operator<=>(const PeerKey&) const = default;
  static PeerKey of_address(const std::optional<PeerAddress>& peer);
  static PeerKey of_user(unsigned uid);
  std::string text(const std::optional<PeerAddress>& peer) const;  // "uid 65534", "192.168.1.9"
};

// One connection as its admission knows it (admission.h): made with the connection, counted once
// let in and given back when the connection closes (or is dropped unstarted). The connection's
// thread reports its progress in the atomics (the clock's nanoseconds); the rest is under the
// admission's lock.
struct Seat : std::enable_shared_from_this<Seat> {
  static constexpr std::int64_t kNotInLine = INT64_MAX;
  Seat(ServerCore& core, IoThread& io, std::optional<PeerAddress> peer) : core(core), io(io), peer(std::move(peer)) {}

  ServerCore& core;
  IoThread& io;
  const std::optional<PeerAddress> peer;
  std::weak_ptr<Connection> conn;  // set before it is counted
  // May give way (idle, waiting for its body, or its client stopped taking its answer), in line
  // since then; kNotInLine while at work.
  std::atomic<std::int64_t> line_since{kNotInLine};
  std::atomic<std::int64_t> moved_at{0};  // when it last moved a byte, either way
  std::atomic<bool> waiting{false};       // an answer waits on its client (may yet prove stalled)

  // Under the admission's lock.
  PeerKey key;
  // A loopback peer whose user its gate may name: looked up once the cap is near, from here.
  std::optional<PeerAddress> local;
  bool looking = false;  // being looked up
  bool counted = false;
  bool asked = false;    // asked to give way
  std::size_t at = 0;    // its place in its peer's list
};

// The user its gate names at the other end of a loopback connection; nothing when it names none
// (or fails).
std::optional<unsigned> ask_user(ConnectionGate& gate, const PeerAddress& local, const PeerAddress& peer);

struct ConnectionAdmission::State {
  std::mutex mu;
  // Under mu.
  std::size_t let_in = 0;                 // counted and not yet gone (those asked to give way included)
  std::atomic<std::size_t> evicting{0};   // asked to give way, not yet gone (read without the lock too)
  struct Peer {
    std::vector<Seat*> seats;  // counted, those asked to give way included
    std::size_t staying = 0;   // not asked to give way
  };
  std::map<PeerKey, Peer> peers;
  std::size_t to_look_up = 0;  // counted seats whose user is still to be looked up
  std::atomic<bool> crowded{false};  // half the cap or more is taken
};

// What chunked body bytes come to, run through a decoder.
struct PassedOver {
  std::size_t taken = 0;  // bytes the decoder took
  bool whole = false;     // the body's end was among them
  bool broken = false;    // the framing failed on them
};

// One connection: a state machine run by its I/O thread alone.
//   head -> handed -> (answering | streaming) -> [sending] -> head (kept alive) or lingering -> closed
// `handed`: a request's thread owns the answer; the loop reads body bytes into the buffers it
// asks for and, between reads, watches for the client leaving. `answering` writes a whole
// answer, then drains a small unread body (`draining`) or closes. `streaming` writes what a
// stream or raw writer queues. `sending`: the answer is written and the system still holds some
// of it for a client that has not taken it; the next request waits until it has left, so a
// client that pipelines and does not read has one answer in flight. `lingering`: our side is
// shut, the client's late bytes are read away for a moment so that the answer is not lost to a
// reset.
// The end of the client's stream with its request, or within ServerOptions::half_close_grace of
// its last byte, is a half-close (`input_ended_`): the answer still goes out, and from then on
// only a reset or a failed write says the client left. A later end means it left; the thread
// knows an end is later only by having seen the stream open after the grace
// (`open_after_grace_`), so one it reads late is still a half-close.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `seat`: its place with the admission (its peer, its thread), counted by the caller once let in.
  Connection(ServerCore& core, IoThread& io, tcp::socket socket, std::shared_ptr<Seat> seat);
  ~Connection();

  // Starts it on its thread, once let in. Any thread.
  void begin();
  Seat& seat() { return *seat_; }

  // --- on the I/O thread
  void start();
  void close();
  void close_if_idle();
  // The earliest of its deadline and the times it looks at its socket.
  IoThread::Time wake_at() const { return std::min({deadline_, grace_look_, client_look_}); }
  // That time has come (`now`): the looks that are due, then the deadline.
  void time_passed(IoThread::Time now);
  // Its deadline has passed (`now`): a body below the floor ends with 408, anything else that
  // made no progress in time closes.
  void deadline_passed(IoThread::Time now);
  // Gives way at the connection cap: closes, whatever it waited for.
  void evict();

  // --- from a request's thread: each posts its work to the I/O thread
  // Up to `n` body bytes into `buf` (at least one unless the body ended); `done` gets the count.
  void read_body(char* buf, std::size_t n, std::uint64_t limit, std::shared_ptr<Completion> done);
  // Queues the answer; with `follow` the next request goes there (next_head) rather than to
  // recv(). False when the client is known to have gone; `unless_gone`: then nothing is written
  // and the connection closes.
  bool respond(Response response, bool head_method, std::shared_ptr<FollowUp> follow, bool unless_gone = false);
  // The next request for `follow`, when its head comes within `wait`; otherwise `follow` is
  // given up and a later request goes to recv().
  static std::optional<wire::ParsedHead> next_head(const std::shared_ptr<FollowUp>& follow,
                                                   std::chrono::milliseconds wait);
  // The request that held the connection went without asking for the next one.
  void abandon(const std::shared_ptr<FollowUp>& follow);
  // Writes `head`; then parts are framed as chunks (`chunked`) or sent bare.
  std::unique_ptr<StreamWriter> start_stream(std::shared_ptr<ServerCore> core, std::string head, bool chunked,
                                             bool has_body);
  std::unique_ptr<RawWriter> raw_writer(std::shared_ptr<ServerCore> core);
  // Queues `bytes` (`chunked`: as one chunk) after what is queued; `queue` counts them until
  // written, `done` (when given) completes once they are.
  void write_out(std::string bytes, bool chunked, std::shared_ptr<StreamQueue> queue, std::shared_ptr<Completion> done);
  // After everything queued is written: `done`, then (when `close_after`) a graceful close.
  void end_out(std::shared_ptr<Completion> done, bool close_after);
  void on_peer_closed(std::function<void()> done);
  // Any thread.
  bool peer_gone() const { return peer_gone_.load(); }

 private:
  friend struct ServerCore;
  friend struct IoThread;
  enum class Phase { head, handed, answering, draining, streaming, sending, lingering, closed };
  struct Out {
    std::string prefix;  // chunk size line, or a whole head
    std::string body;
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
  };

  template <class F>
  void guarded(F&& f) noexcept;
  // Posts `f` (guarded) to this connection's thread; false once the server stopped.
  template <class F>
  bool run_here(F&& f);
  void on_exception();
  // The time-out of what the connection waits for now: without progress by then it closes.
  void set_deadline(std::chrono::milliseconds d);
  void set_deadline(std::chrono::milliseconds d, IoThread::Time now);  // `now` just read
  void clear_deadline() { deadline_ = IoThread::Time::max(); }
  void set_phase(Phase phase);
  // In line at the cap or not (its seat), as the phase, the body and the client's taking of its
  // answer say; progress moves it to the back.
  void update_yielding();
  // In line from `since` (the clock's nanoseconds; nothing: now), in the order of that time.
  void set_yielding(bool yielding, std::optional<std::int64_t> since = std::nullopt);
  void progressed(std::size_t n);
  // Whether answer bytes wait for the client: being written, or written and not yet sent; and
  // its seat told so.
  bool waiting_on_client() const;
  void update_waiting();
  // The answer has stopped moving (a write that did not go out whole, or the wait for it to
  // leave): what the client has taken so far, looked at again after ServerOptions::answer_stall.
  void client_waits();
  // Counts what the client has taken so far; the first look follows shortly.
  void first_look_at_client(const SendQueue& queue, IoThread::Time now);
  // Whether the client has taken more of its answer; after answer_stall without, it stands in
  // line at the cap.
  void look_at_client(IoThread::Time now);
  void client_took(IoThread::Time now);
  void set_client_stalled(bool stalled);
  // Waiting for body bytes (a handler's read, or a drain): the time-out without progress, and
  // the body floor's window.
  void wait_for_body_bytes();
  void set_body_deadline();
  bool waiting_for_body() const;
  void body_too_slow();
  // After the end of the client's stream: a reset (the client had closed, not half-closed) is
  // heard as soon as it comes.
  void watch_for_reset();
  void request_complete();
  // Peeks at the client's stream while a request is out: an end that is there is a half-close;
  // the stream open after the grace makes a later end a departure.
  void look_for_end();
  void client_sent_on();
  // The stream is looked at again when the grace after the client's last byte is over.
  void look_when_grace_ends();
  // A request is out: its handler is at work or its answer is being written.
  bool request_out() const;
  bool grace_over(IoThread::Time now) const;
  void end_of_input();

  // reading: at most one read is outstanding, wherever its bytes go
  void arm_read();
  void on_read(const boost::system::error_code& ec, std::size_t n, bool into_op);
  void peer_left();
  void ensure_room(std::size_t want);

  void read_head();
  void try_head();
  void process_head(std::size_t len);
  void begin_request(const wire::ParsedHead& parsed, std::size_t len);
  void take_arrived_body(wire::ParsedHead& parsed);
  void fail_head(std::uint16_t status);

  void body_step();
  bool take_buffered_body();
  // The whole body is in the read buffer (or read): nothing of it is still to come.
  bool body_here() const;
  // Nothing more of the body can come: it is here whole, or its framing broke on what is here.
  bool body_settled() const;
  // The chunked body bytes in the read buffer, decoded on a copy.
  PassedOver held_chunks() const;
  // Passes over a body that body_here() found whole in the read buffer.
  void skip_held_body();
  void top_up();
  void finish_read(bool ok);
  void drain_step();

  Out answer_out(Response response, bool head_method);
  void push_out(Out out);
  void write_next();
  void written(const boost::system::error_code& ec);
  void send_file_step();
  void after_answer(bool keep_alive, bool drain_first);
  // The next head, once the answer before it has left (`sending` until then).
  void read_next_head();
  void wait_until_sent();
  void sent_step();
  void end_follow_up();
  void linger();

  ServerCore& core_;
  IoThread& io_;
  tcp::socket socket_;
  IoThread::Time deadline_ = IoThread::Time::max();
  std::optional<PeerAddress> peer_;
  std::shared_ptr<Seat> seat_;
  bool released_ = false;  // its seat was given back when it closed
  std::atomic<bool> peer_gone_{false};  // written here, read anywhere

  Phase phase_ = Phase::head;
  bool in_yielding_ = false;  // in line at the cap (its seat's line_since is set)
  bool input_ended_ = false;  // the client shut its sending side: nothing more will come
  std::optional<IoThread::Time> request_done_at_;  // the current request's last byte, or a later one of the client's
  bool open_after_grace_ = false;  // the stream was seen open after the request's grace
  IoThread::Time grace_look_ = IoThread::Time::max();  // when the grace ends: the stream is looked at
  // The client's taking of its answer: the count it had taken at the last look and when it last
  // took a byte; the next look; in line at the cap for having taken none for answer_stall.
  std::uint64_t acked_ = 0;
  IoThread::Time taken_at_{};
  // When the last of an answer was handed to the system: the client cannot have it before, so a
  // connection kept alive after its answer stands in line from then, however late this thread
  // comes to put it there; a new one, from its accept.
  IoThread::Time handed_at_{};
  std::optional<std::int64_t> line_from_;  // when it next comes into line, in line from then
  IoThread::Time client_look_ = IoThread::Time::max();
  bool client_stalled_ = false;
  bool counted_waiting_ = false;  // its seat says its answer waits on its client
  // Answer bytes written since the send queue was last seen empty, and whether the answer under
  // way had to wait for room: a kept-alive answer is looked after only when something may be
  // left of it (one answer in flight), not at every answer.
  std::uint64_t unlooked_ = 0;
  bool had_to_wait_ = false;

  // The read buffer: bytes [beg_, end_) are read and not yet used.
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0, beg_ = 0, end_ = 0, scanned_ = 0;
  std::size_t skipped_ = 0;  // empty lines before the head, counted against its limit
  bool reading_ = false;     // a read is outstanding

  // The current request's body.
  wire::Framing framing_ = wire::Framing::none;
  std::uint64_t remaining_ = 0;
  std::optional<wire::ChunkedDecoder> chunked_;
  bool body_done_ = true;
  bool broken_ = false;
  bool framing_broken_ = false;  // the body's framing failed (not the connection)
  bool keep_alive_ = false;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  std::size_t drain_budget_ = 0;
  // The body floor's window under way (opened by the first wait for body bytes) and the bytes
  // that arrived in it.
  std::optional<IoThread::Time> floor_start_;
  std::uint64_t floor_bytes_ = 0;

  // The body read a request's thread waits for.
  char* op_buf_ = nullptr;
  std::size_t op_n_ = 0, op_got_ = 0;
  bool op_fill_ = false;  // complete only once the body has ended (the buffer takes all of it)
  std::shared_ptr<Completion> op_done_;
  bool op_over_limit_ = false;

  std::shared_ptr<FollowUp> follow_;  // the held connection's next request goes there
  std::vector<std::function<void()>> on_gone_;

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
  void on_accept(const boost::system::error_code& ec);
  void retry_accept(std::chrono::milliseconds after);
  // False while many connections asked to give way have not yet gone (their descriptors held).
  bool room_to_accept() const;
  // The gate's verdict on the connection `fd` from `peer`; true without a gate. One whose ends
  // cannot be read, or whose gate fails, is refused. `local`: its own end, when read.
  bool gate_admits(int fd, const std::optional<PeerAddress>& peer, std::optional<PeerAddress>& local);
  // A connection over the accepted socket `fd` on the next I/O thread, with its seat (its peer
  // named once the cap is near, else left to be looked up when it is), not yet counted or
  // started; nothing when the socket cannot be taken (it is closed).
  std::shared_ptr<Connection> take_socket(int fd, int family, std::optional<PeerAddress> peer,
                                          std::optional<PeerAddress> local);
  // Counts `seat` in (admission.h): `admitted`, a connection asked to give way when the cap is
  // reached; `refused` when none may give way for it, or its address has too many; with
  // `may_wait`, `later` instead when none may yet but answers of its own peer wait on clients
  // that may prove stalled. Any accepting thread.
  enum class Admission { admitted, refused, later };
  Admission admit(Seat& seat, bool may_wait);
  // Gives the seat back: the connection has closed (or was dropped before it started).
  void release(Seat& seat);
  // The connections the peer of `seat` holds (not asked to give way), of all servers.
  std::size_t peer_holds(const Seat& seat);
  // Under the admission's lock: `crowded` brought up to date.
  void update_crowded();
  // Who is at the other end of the loopback connections not yet looked up, `newcomer` among them.
  void look_up_users(Seat& newcomer);
  // The newcomers held at the cap are judged again: served once a connection gives way, refused
  // when their wait is over. Accepting goes on meanwhile. io[0]'s thread.
  void hold(std::shared_ptr<Connection> conn);
  void judge_held();
  void drop_held();
  // Tells the log, at most once a minute per key.
  void tell(const std::array<std::uint8_t, 16>& key, const std::string& notice);
  // Queues a request for recv(); false once the server is closed (nothing was made).
  bool hand_out(const std::shared_ptr<Connection>& conn, wire::ParsedHead&& head);
  std::unique_ptr<Request> make_request(const std::shared_ptr<Connection>& conn, wire::ParsedHead&& head);
  bool closing() const { return closed_flag.load(); }
  // Half its cap or more is taken, here or in its admission.
  bool near_cap() const {
    return crowded.load(std::memory_order_relaxed) || admission->state_->crowded.load(std::memory_order_relaxed);
  }

  void close();
  void shutdown();

  ServerOptions options;  // its clock is set
  // Before the I/O threads: a connection dropped with their queues gives its seat back here.
  std::shared_ptr<ConnectionAdmission> admission;  // options.admission, or the process's
  // Under the admission's lock.
  std::size_t let_in = 0;    // counted and not yet gone (those asked to give way included)
  std::size_t evicting = 0;  // asked to give way, not yet gone
  std::map<PeerKey, std::size_t> staying;  // by peer: counted and not asked to give way
  std::map<std::array<std::uint8_t, 16>, std::size_t> per_address;  // peers that are not loopback
  // Half its cap or more is taken, here or in its admission: who a peer is gets looked up at
  // accept, and every kept-alive answer is looked after.
  std::atomic<bool> crowded{false};

  std::vector<std::unique_ptr<IoThread>> io;
  std::unique_ptr<tcp::acceptor> acceptor;  // on io[0]
  std::unique_ptr<asio::steady_timer> accept_retry;
  // Newcomers that found the cap full while answers of their own peer waited on clients that
  // had not yet stalled for ServerOptions::answer_stall (or while many connections were still on
  // their way out): held unread until one gives way, for up to twice that. At most a few: when
  // full, a newcomer of a peer that holds fewer takes the place of one of a peer that holds more,
  // which is refused, as is a newcomer that finds no such place. io[0]'s thread only (after
  // shutdown, the destructor's).
  struct Held {
    std::shared_ptr<Connection> conn;
    base::MonoTime until;
  };
  std::deque<Held> held;
  std::unique_ptr<asio::steady_timer> held_timer;
  std::string ip;
  std::uint16_t port = 0;
  std::optional<PeerAddress> listening_on;  // the listener's own end, when bound to one address
  std::size_t next_io = 0;  // io[0]'s thread only
  std::atomic<std::size_t> next_served{0};  // serve_socket()

  std::mutex queue_mu;
  std::condition_variable queue_cv;
  std::deque<std::unique_ptr<Request>> queue;
  bool closed = false;  // under queue_mu
  std::atomic<bool> closed_flag{false};

  bool threads_started = false;  // set once by bind()
  std::mutex run_mu;
  bool stopped = false;  // under run_mu: the I/O threads are ending or gone

  std::mutex tell_mu;
  std::map<std::array<std::uint8_t, 16>, base::MonoTime> last_told;  // under tell_mu
};

}  // namespace base::http
