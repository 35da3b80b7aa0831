// One connection, run by its I/O thread alone: heads are read and parsed here, body bytes read
// into the buffers request threads hand over, answers written with gather writes or sendfile,
// unread bodies drained (or the connection closed), the client's leaving noticed while a request
// is out, and closing is graceful (our side first, the client's late bytes read away for a
// moment) so that an answer is not lost to a reset. Request threads only post work here and wait
// for its completion.
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/http/reason.h"
#include "base/http/send_queue.h"
#include "base/http/server_core.h"

namespace base::http {

namespace {

constexpr std::size_t kFirstBuffer = 16 * 1024;
constexpr std::size_t kBodyBuffer = 64 * 1024;
constexpr std::size_t kDrainLimit = 1024 * 1024;
// A body up to this long that has arrived with its head goes out with the request: its reader
// then needs no round trip to this thread.
constexpr std::size_t kBodyWithHead = 64 * 1024;
// The first look at what a client took of an answer that stopped moving comes early: the acks of
// the bytes just written are still arriving, and counted at a later look they would put the start
// of the stall a whole stall time late.
std::chrono::milliseconds first_client_look(const ServerOptions& o) { return o.answer_stall / 4; }
// After our end of the stream, what the client still sends is read away up to this much (within
// kLingerTime), so a client that sends the whole of a refused body before it reads (an upload)
// can finish sending and then read the refusal: a close with its bytes unread would reset the
// connection under its sends. Enough for the largest bodies the app takes, and twice again.
constexpr std::size_t kLingerLimit = 64 * 1024 * 1024;
constexpr auto kLingerTime = std::chrono::milliseconds(2000);
constexpr std::size_t kSendfileSlice = 1024 * 1024;
constexpr std::size_t kSendfileTurn = 8 * 1024 * 1024;  // then other connections of the thread get a turn
// Answer bytes written that a kept-alive connection goes on after without a look at what is left
// of them (read_next_head).
constexpr std::uint64_t kLookEvery = 16 * 1024;
// While a request is out, bytes the client sends on (its body, pipelined requests) are read
// ahead up to this much; the watch for the client leaving stops there until they are used.
constexpr std::size_t kReadAhead = 64 * 1024;
// A stream's writer waits while this much is queued: the client sets the pace, not the memory.
constexpr std::size_t kQueuedLimit = 4 * 1024 * 1024;

constexpr std::string_view k400 = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view k431 =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view k408 = "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// With a test's clock the sweep looks this often (of real time) whether a deadline has passed.
constexpr auto kPolledSweep = std::chrono::milliseconds(2);
constexpr std::string_view k100 = "HTTP/1.1 100 Continue\r\n\r\n";

// The Date header's text, made once a second per thread.
const std::string& http_date() {
  thread_local std::time_t made = 0;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != made || text.empty()) {
    char out[64];
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(out, sizeof out, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = out;
    made = now;
  }
  return text;
}

std::string response_head(const Response& r, bool no_body_status, bool keep_alive) {
  std::string head;
  head.reserve(256);
  head += "HTTP/1.1 ";
  head += std::to_string(r.status());
  head += ' ';
  head += standard_reason(r.status());
  head += "\r\n";
  for (const auto& h : r.headers()) {
    head += h.name;
    head += ": ";
    head += h.value;
    head += "\r\n";
  }
  head += "Date: ";
  head += http_date();
  head += "\r\n";
  if (!no_body_status) {
    head += "Content-Length: ";
    head += std::to_string(r.body_size());
    head += "\r\n";
  }
  if (!keep_alive) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

std::string chunk_prefix(std::size_t n) {
  char tmp[20];
  int i = 0;
  do {
    tmp[i++] = "0123456789abcdef"[n & 15];
    n >>= 4;
  } while (n);
  std::string out;
  out.reserve(static_cast<std::size_t>(i) + 2);
  while (i) out.push_back(tmp[--i]);
  out += "\r\n";
  return out;
}

void fail_queue(const std::shared_ptr<StreamQueue>& queue) {
  if (!queue) return;
  {
    std::lock_guard<std::mutex> g(queue->mu);
    queue->failed = true;
  }
  queue->cv.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Writers that a request's thread holds: they queue bytes on the I/O thread and wait there.

class ConnStreamWriter final : public StreamWriter {
 public:
  ConnStreamWriter(std::shared_ptr<ServerCore> core, std::shared_ptr<Connection> conn, bool chunked, bool has_body)
      : core_(std::move(core)), conn_(std::move(conn)), chunked_(chunked), has_body_(has_body) {}
  ~ConnStreamWriter() override { conn_->end_out(nullptr, true); }

  bool write_part(std::string data) override {
    if (ended_) return false;
    // An answer without a body (HEAD, 204, 304) has nothing after its head.
    if (data.empty() || !has_body_) return !failed();
    const std::size_t n = data.size();
    {
      // Room first: the part goes out after what waits, once little does.
      std::unique_lock<std::mutex> g(queue_->mu);
      while (queue_->queued_bytes > kQueuedLimit && !queue_->failed) queue_->cv.wait_for(g, std::chrono::seconds(1));
      if (queue_->failed) return false;
      queue_->queued_bytes += n;
    }
    conn_->write_out(std::move(data), chunked_, queue_, nullptr);
    return !failed();
  }

  bool finish() override {
    if (ended_) return false;
    ended_ = true;
    // The last chunk: an empty part in chunked framing.
    if (chunked_) conn_->write_out(std::string(), true, queue_, nullptr);
    auto done = std::make_shared<Completion>();
    conn_->end_out(done, false);
    return done->wait().first && !failed();
  }

 private:
  bool failed() {
    std::lock_guard<std::mutex> g(queue_->mu);
    return queue_->failed;
  }
  std::shared_ptr<ServerCore> core_;
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<StreamQueue> queue_ = std::make_shared<StreamQueue>();
  bool chunked_;
  bool has_body_;
  bool ended_ = false;
};

class ConnRawWriter final : public RawWriter {
 public:
  ConnRawWriter(std::shared_ptr<ServerCore> core, std::shared_ptr<Connection> conn)
      : core_(std::move(core)), conn_(std::move(conn)) {}
  ~ConnRawWriter() override {
    if (ok_) flush();
    conn_->end_out(nullptr, true);
  }
  bool write(std::string_view bytes) override {
    if (!ok_) return false;
    buf_.append(bytes);
    return true;
  }
  bool flush() override {
    if (!ok_) return false;
    if (buf_.empty()) return true;
    auto done = std::make_shared<Completion>();
    conn_->write_out(std::move(buf_), false, queue_, done);
    buf_.clear();
    ok_ = done->wait().first;
    std::lock_guard<std::mutex> g(queue_->mu);
    ok_ = ok_ && !queue_->failed;
    return ok_;
  }

 private:
  std::shared_ptr<ServerCore> core_;
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<StreamQueue> queue_ = std::make_shared<StreamQueue>();
  std::string buf_;
  bool ok_ = true;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

Connection::Connection(ServerCore& core, IoThread& io, tcp::socket socket, std::shared_ptr<Seat> seat)
    : core_(core),
      io_(io),
      socket_(std::move(socket)),
      peer_(seat->peer),
      seat_(std::move(seat)),
      line_from_(io.clock->now().time_since_epoch().count()) {  // in line from its accept
  seat_->line_since.store(*line_from_, std::memory_order_relaxed);
  seat_->moved_at.store(*line_from_, std::memory_order_relaxed);
}

// Dropped before it started (refused, or its server stopped first): its seat goes back here.
Connection::~Connection() {
  if (!released_) core_.release(*seat_);
}

void Connection::begin() {
  asio::post(io_.ctx, [self = shared_from_this()] { self->start(); });
}

template <class F>
void Connection::guarded(F&& f) noexcept {
  try {
    f();
  } catch (...) {
    on_exception();
  }
}

template <class F>
bool Connection::run_here(F&& f) {
  return core_.post(io_, [self = shared_from_this(), f = std::forward<F>(f)]() mutable {
    self->guarded([&] { f(*self); });
  });
}

void Connection::on_exception() {
  // Whatever a library threw ends this connection only: a bad head is answered first.
  try {
    if (phase_ == Phase::head) {
      fail_head(400);
      return;
    }
  } catch (...) {
  }
  close();
}

void Connection::set_deadline(std::chrono::milliseconds d) { set_deadline(d, io_.clock->now()); }

void Connection::set_deadline(std::chrono::milliseconds d, IoThread::Time now) {
  deadline_ = now + d;
  io_.watch(deadline_);
}

void IoThread::watch(Time deadline) {
  if (deadline >= sweep_at || stopping) return;
  sweep_at = deadline;
  auto wait = std::max<std::chrono::nanoseconds>(deadline - clock->now(), std::chrono::nanoseconds(0));
  if (polled) wait = std::min<std::chrono::nanoseconds>(wait, kPolledSweep);
  sweep.expires_after(wait);  // a wait for a later time ends as aborted
  sweep.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) on_sweep();
  });
}

void IoThread::on_sweep() {
  sweep_at = Time::max();
  const Time now = clock->now();

  Time next = Time::max();
  std::vector<std::shared_ptr<Connection>> due;
  for (const auto& [raw, conn] : live) {
    const Time at = conn->wake_at();
    if (at <= now) {
      due.push_back(conn);  // closing takes it out of `live`: not while walking it
    } else {
      next = std::min(next, at);
    }
  }
  for (auto& conn : due) {
    conn->guarded([&] { conn->time_passed(now); });
    next = std::min(next, conn->wake_at());  // what it still waits for (closed: nothing)
  }
  if (next != Time::max()) watch(next);
}

void Connection::time_passed(IoThread::Time now) {
  if (grace_look_ <= now) {
    grace_look_ = IoThread::Time::max();
    look_for_end();
  }
  if (client_look_ <= now) {
    client_look_ = IoThread::Time::max();
    look_at_client(now);
  }
  if (deadline_ <= now && phase_ != Phase::closed) deadline_passed(now);
}

void Connection::deadline_passed(IoThread::Time now) {
  clear_deadline();
  if (floor_start_ && waiting_for_body() && now - *floor_start_ >= core_.options.body_floor_window) {
    if (floor_bytes_ < core_.options.body_floor_bytes) return body_too_slow();
    // Enough came in this window: the next one starts.
    floor_start_.reset();
    return wait_for_body_bytes();
  }
  if (phase_ == Phase::sending) {
    // Written answers leave as the client takes them: the time-out runs from its last byte taken.
    look_at_client(now);
    if (now - taken_at_ < core_.options.write_timeout) {
      deadline_ = taken_at_ + core_.options.write_timeout;
      return io_.watch(deadline_);
    }
  }
  // No progress in time: the connection is given up.
  close();
}

void Connection::evict() {
  guarded([&] { close(); });
}

void Connection::set_phase(Phase phase) {
  phase_ = phase;
  update_waiting();
  update_yielding();
}

// Whether its answer waits on its client, which a newcomer of its peer at the cap waits on
// (ServerCore::admit): it may prove stalled and give way.
void Connection::update_waiting() {
  const bool waiting = waiting_on_client();
  if (waiting == counted_waiting_) return;
  counted_waiting_ = waiting;
  seat_->waiting.store(waiting, std::memory_order_relaxed);
}

// Who gives way at the cap: a connection no answer has begun on, idle or with body bytes still
// to come, in line from its client's last byte; one whose client has stopped taking its answer,
// from the last byte it took. Not one whose body has arrived and whose handler is at work, nor
// one whose answer the client takes.
void Connection::update_yielding() {
  const bool stalled = client_stalled_ && waiting_on_client();
  const bool idle = phase_ == Phase::head || phase_ == Phase::draining || (phase_ == Phase::handed && !body_done_);
  set_yielding(stalled || idle,
               stalled ? std::optional<std::int64_t>(taken_at_.time_since_epoch().count()) : std::nullopt);
}

void Connection::set_yielding(bool yielding, std::optional<std::int64_t> since) {
  if (yielding == in_yielding_) return;
  in_yielding_ = yielding;
  if (!yielding) return seat_->line_since.store(Seat::kNotInLine, std::memory_order_relaxed);
  // Most come in as the newest; one stalled for a while goes in at the time it stalled.
  const std::int64_t at_time = since ? *since : line_from_ ? *line_from_ : io_.clock->now().time_since_epoch().count();
  line_from_.reset();
  seat_->line_since.store(at_time, std::memory_order_relaxed);
}

void Connection::progressed(std::size_t n) {
  if (n == 0) return;
  floor_bytes_ += n;
  // A client that takes none of its answer gains nothing by sending more.
  if (!in_yielding_ || client_stalled_) return;
  const std::int64_t now = io_.clock->now().time_since_epoch().count();
  seat_->line_since.store(now, std::memory_order_relaxed);
  seat_->moved_at.store(now, std::memory_order_relaxed);
}

bool Connection::waiting_on_client() const {
  return phase_ == Phase::sending || (writing_ && (phase_ == Phase::answering || phase_ == Phase::streaming));
}

void Connection::client_took(IoThread::Time now) {
  taken_at_ = now;
  seat_->moved_at.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  set_client_stalled(false);
}

void Connection::client_waits() {
  had_to_wait_ = true;
  const auto now = io_.clock->now();
  client_took(now);
  if (client_look_ != IoThread::Time::max()) return;  // a look is due already
  const auto queue = send_queue(socket_.native_handle());
  if (!queue) return;  // not TCP: nothing tells what the client took
  first_look_at_client(*queue, now);
}

void Connection::first_look_at_client(const SendQueue& queue, IoThread::Time now) {
  acked_ = queue.acked;
  client_look_ = now + first_client_look(core_.options);
  io_.watch(client_look_);
}

void Connection::look_at_client(IoThread::Time now) {
  if (!waiting_on_client()) return set_client_stalled(false);
  const auto queue = send_queue(socket_.native_handle());
  if (!queue) return;
  if (queue->acked != acked_) {
    acked_ = queue->acked;
    client_took(now);
  } else if (now - taken_at_ >= core_.options.answer_stall) {
    set_client_stalled(true);
  }
  // Looked at again while it waits: one that takes bytes again leaves the line.
  client_look_ = (client_stalled_ ? now : taken_at_) + core_.options.answer_stall;
  io_.watch(client_look_);
}

void Connection::set_client_stalled(bool stalled) {
  if (stalled == client_stalled_) return;
  client_stalled_ = stalled;
  update_yielding();
}

bool Connection::waiting_for_body() const {
  return !body_done_ && ((phase_ == Phase::handed && op_done_) || phase_ == Phase::draining);
}

void Connection::set_body_deadline() {
  const auto now = io_.clock->now();
  if (!floor_start_) {
    floor_start_ = now;
    floor_bytes_ = 0;
  }
  deadline_ = std::min(now + core_.options.body_read_timeout, *floor_start_ + core_.options.body_floor_window);
  io_.watch(deadline_);
}

void Connection::wait_for_body_bytes() {
  set_body_deadline();
  arm_read();
}

// A body below the floor: a request not yet answered gets 408, and the connection ends.
void Connection::body_too_slow() {
  broken_ = true;
  if (phase_ != Phase::handed) return close();
  if (op_done_) finish_read(false);
  end_follow_up();
  Out o;
  o.prefix = std::string(k408);
  set_phase(Phase::answering);
  push_out(std::move(o));
}

// The request's bytes are all here (or its body's framing broke on them: nothing the client
// sends after them makes it readable, and it is answered all the same). The end of the client's
// stream that is here with them, or comes within the grace, is a half-close: the client has sent
// all it will and waits for its answer. A later end, while the request is out, is a client that
// gave up waiting and left. The stream is looked at now and when the grace is over.
void Connection::request_complete() {
  if ((phase_ != Phase::handed && phase_ != Phase::streaming) || request_done_at_ || !body_settled()) return;
  request_done_at_ = io_.clock->now();
  seat_->moved_at.store(request_done_at_->time_since_epoch().count(), std::memory_order_relaxed);
  look_for_end();
  if (input_ended_ || peer_gone_ || open_after_grace_) return;
  look_when_grace_ends();
}

// The look comes once the grace is over, on a grid as coarse as the grace itself: the looks of
// the requests of a busy thread share one wake of its timer rather than each arm it. A look that
// comes later only takes an end in between for a half-close (its answer still goes out).
void Connection::look_when_grace_ends() {
  const auto grace = core_.options.half_close_grace;
  const auto over = *request_done_at_ + grace + std::chrono::nanoseconds(1);
  if (grace.count() <= 0) {
    grace_look_ = over;
  } else {
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(over.time_since_epoch());
    const auto grid = std::chrono::duration_cast<std::chrono::nanoseconds>(grace);
    grace_look_ = IoThread::Time((since + grid - std::chrono::nanoseconds(1)) / grid * grid);
  }
  io_.watch(grace_look_);
}

bool Connection::request_out() const {
  return phase_ == Phase::handed || phase_ == Phase::answering || phase_ == Phase::streaming;
}

// An end is known to be later than the grace only once the stream was seen open after it: an end
// that a busy thread reads late may have come in time, and is a half-close.
void Connection::look_for_end() {
  if (!request_done_at_ || input_ended_ || peer_gone_ || open_after_grace_ || !request_out()) return;
  const auto now = io_.clock->now();  // before the look: the stream is open at least until then
  char probe;
  const ssize_t got = ::recv(socket_.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  if (got == 0) return end_of_input();
  // Bytes the client sent on (a next request) show nothing of an end that may come right behind
  // them; once read, the grace runs from them (client_sent_on).
  if (got > 0) return;
  if (grace_over(now)) {
    open_after_grace_ = true;
    grace_look_ = IoThread::Time::max();
  }
}

// Bytes after the request (the next ones it pipelines): the client's last byte is later, and an
// end of its stream is a half-close within the grace after that byte, as after the request's own.
void Connection::client_sent_on() {
  if (!request_done_at_ || input_ended_ || peer_gone_ || !request_out()) return;
  request_done_at_ = io_.clock->now();
  open_after_grace_ = false;
  look_when_grace_ends();
}

// No grace: only an end that is there with the request is a half-close.
bool Connection::grace_over(IoThread::Time now) const {
  const auto grace = core_.options.half_close_grace;
  return grace.count() == 0 || now - *request_done_at_ > grace;
}

void Connection::end_of_input() {
  input_ended_ = true;
  watch_for_reset();
}

void Connection::watch_for_reset() {
  socket_.async_wait(tcp::socket::wait_error, [self = shared_from_this()](const boost::system::error_code& ec) {
    self->guarded([&] {
      if (ec || self->phase_ == Phase::closed || self->peer_gone_) return;
      pollfd p{self->socket_.native_handle(), 0, 0};
      if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP))) return self->peer_left();
      self->watch_for_reset();  // urgent data, not an end: nothing to hear
    });
  });
}

void Connection::start() {
  guarded([&] {
    io_.live.emplace(this, shared_from_this());
    if (io_.stopping) return close();
    // Reads without waiting (top_up) see "would block" rather than block the thread.
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
    read_head();
  });
}

void Connection::close() {
  if (phase_ == Phase::closed) return;
  set_phase(Phase::closed);
  clear_deadline();
  grace_look_ = client_look_ = IoThread::Time::max();
  boost::system::error_code ec;
  socket_.close(ec);
  if (op_done_) finish_read(false);
  for (auto& o : out_) {
    fail_queue(o.queue);
    if (o.done) o.done->complete(false);
  }
  out_.clear();
  end_follow_up();
  // A connection that ends is no one's to listen to any more; those waiting are told.
  peer_left();
  core_.release(*seat_);
  released_ = true;
  // The thread's hold goes last: it may be the only one left.
  auto it = io_.live.find(this);
  if (it == io_.live.end()) return;
  auto last = std::move(it->second);
  io_.live.erase(it);
}

void Connection::close_if_idle() {
  if (phase_ == Phase::head) close();
  // The answer still leaves; no request follows it.
  if (phase_ == Phase::sending) linger();
}

void Connection::peer_left() {
  peer_gone_ = true;
  auto told = std::move(on_gone_);
  on_gone_.clear();
  for (auto& f : told) f();
}

void Connection::on_peer_closed(std::function<void()> done) {
  auto fn = std::make_shared<std::function<void()>>(std::move(done));
  auto taken = std::make_shared<Completion>();
  const bool posted = run_here([fn, taken](Connection& c) {
    // The wait starts from what the stream shows now: open after the grace, a later end is heard.
    c.look_for_end();
    taken->complete(true);
    if (c.peer_gone_ || c.phase_ == Phase::closed) return (*fn)();
    c.on_gone_.push_back(std::move(*fn));
  });
  if (!posted) return (*fn)();
  taken->wait();
}

// --- reading --------------------------------------------------------------------------------------

void Connection::ensure_room(std::size_t want) {
  if (!buf_) {
    cap_ = std::max(kFirstBuffer, want);
    buf_.reset(new char[cap_]);  // not zero-filled: only bytes read into it are ever looked at
    beg_ = end_ = 0;
  }
  if (beg_ == end_) beg_ = end_ = 0;
  if (cap_ - end_ >= want) return;
  if (beg_ > 0) {  // move what is unread to the front
    std::memmove(buf_.get(), buf_.get() + beg_, end_ - beg_);
    end_ -= beg_;
    beg_ = 0;
    if (cap_ - end_ >= want) return;
  }
  std::size_t cap = cap_;
  while (cap - end_ < want) cap *= 2;
  std::unique_ptr<char[]> bigger(new char[cap]);
  std::memcpy(bigger.get(), buf_.get(), end_);
  buf_ = std::move(bigger);
  cap_ = cap;
}

// One read at a time, into the body reader's buffer when that saves a copy, else into ours.
// Whoever wants bytes (a head, a body read, a drain, a linger) or nobody (a request is out: the
// read then watches for the client leaving) — the handler sorts it out by phase.
void Connection::arm_read() {
  if (reading_ || phase_ == Phase::closed || peer_gone_ || input_ended_) return;
  const bool op = op_done_ != nullptr;
  if (op && framing_ == wire::Framing::length && beg_ == end_ && !chunked_) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, static_cast<std::uint64_t>(op_n_ - op_got_)));
    reading_ = true;
    socket_.async_read_some(asio::buffer(op_buf_ + op_got_, want),
                            [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                              self->guarded([&] { self->on_read(ec, n, true); });
                            });
    return;
  }
  const bool watching = phase_ == Phase::handed || phase_ == Phase::streaming || phase_ == Phase::answering ||
                        phase_ == Phase::sending;
  if (watching && !op) {
    // Nobody wants bytes: the read watches for the client leaving, whether or not a body is still
    // to come (one its handler never asks for too), up to a little read ahead.
    if (end_ - beg_ >= kReadAhead) return;
  }
  ensure_room(phase_ == Phase::head ? std::max<std::size_t>(4096, std::min(core_.options.max_head_bytes + 4, kFirstBuffer))
                                    : std::min<std::size_t>(kBodyBuffer, std::max<std::size_t>(4096, cap_ - end_)));
  reading_ = true;
  socket_.async_read_some(asio::buffer(buf_.get() + end_, cap_ - end_),
                          [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                            self->guarded([&] { self->on_read(ec, n, false); });
                          });
}

void Connection::on_read(const boost::system::error_code& ec, std::size_t n, bool into_op) {
  reading_ = false;
  if (phase_ == Phase::closed) return;
  if (ec) {
    switch (phase_) {
      case Phase::head:
      case Phase::draining:
      case Phase::lingering:
        return close();  // gone, reset or timed out: nobody to answer
      default:
        // A request is out: its body (if wanted) is lost, unless it is here whole already.
        broken_ = broken_ || !body_here();
        if (op_done_) finish_read(false);
        if (ec == asio::error::eof) {
          if (input_ended_) return;
          // A half-close (see request_complete) still gets its answer, whatever it has come to;
          // one that closed rather than half-closed resets the connection when the answer
          // reaches it, and that is heard then. After an answer there is nothing to give up.
          if (phase_ == Phase::sending || (request_done_at_ && !open_after_grace_)) return end_of_input();
          return peer_left();
        }
        if (phase_ == Phase::sending) return close();  // reset: nobody takes the answer
        return peer_left();
    }
  }
  progressed(n);
  if (into_op) {
    op_got_ += n;
    remaining_ -= n;
    if (remaining_ == 0) body_done_ = true;
  } else {
    end_ += n;
    // The rest of a body nobody is reading yet may have come with these bytes, or bytes after it.
    const bool done_before = request_done_at_.has_value();
    if (phase_ == Phase::handed && !op_done_) request_complete();
    if (done_before && n > 0) client_sent_on();
  }
  switch (phase_) {
    case Phase::head: return try_head();
    case Phase::draining: return drain_step();
    case Phase::lingering:
      beg_ = end_ = 0;
      if (n >= drain_budget_) return close();
      drain_budget_ -= n;
      return arm_read();
    default:
      if (op_done_) return body_step();
      return arm_read();
  }
}

// --- heads ------------------------------------------------------------------------------------

void Connection::read_head() {
  grace_look_ = IoThread::Time::max();
  set_phase(Phase::head);
  skipped_ = 0;
  set_deadline(core_.options.head_timeout);
  try_head();
}

void Connection::try_head() {
  // Empty lines before the request line are skipped, and counted against the head limit.
  const std::size_t empty = wire::empty_lines(std::string_view(buf_ ? buf_.get() + beg_ : nullptr, end_ - beg_));
  if (empty > 0) {
    beg_ += empty;
    skipped_ += empty;
    scanned_ = 0;
  }
  const std::size_t limit = core_.options.max_head_bytes;
  if (skipped_ >= limit) return fail_head(431);
  const std::string_view data(buf_ ? buf_.get() + beg_ : nullptr, end_ - beg_);
  const auto scan = wire::scan_head(data, limit - skipped_, scanned_);
  if (scan.end) return process_head(*scan.end);
  if (!wire::request_line_prefix_ok(data)) return fail_head(400);
  if (scan.too_large) return fail_head(431);
  scanned_ = scan.scanned;
  // The client sent all it will: what is here is all there is.
  if (peer_gone_ || input_ended_) return close();
  arm_read();
}

void Connection::process_head(std::size_t len) {
  auto parsed = wire::parse_head(std::string_view(buf_.get() + beg_, len));
  if (!parsed) return fail_head(400);
  clear_deadline();
  phase_ = Phase::handed;  // from `head` only; its place in line is looked at below
  begin_request(*parsed, len);
  take_arrived_body(*parsed);
  update_yielding();
  request_complete();
  if (follow_) {
    auto follow = std::move(follow_);
    follow_.reset();
    std::unique_lock<std::mutex> g(follow->mu);
    if (!follow->abandoned) {
      follow->head = std::move(*parsed);
      g.unlock();
      follow->cv.notify_all();
      return arm_read();
    }
    g.unlock();
    // Its thread stopped waiting: the request goes to recv() as any other.
  }
  if (!core_.hand_out(shared_from_this(), std::move(*parsed))) return close();
  arm_read();  // watch for the client leaving
}

void Connection::begin_request(const wire::ParsedHead& parsed, std::size_t len) {
  beg_ += len;
  scanned_ = 0;
  framing_ = parsed.framing;
  remaining_ = parsed.length;
  body_done_ = framing_ == wire::Framing::none;
  chunked_.reset();
  if (framing_ == wire::Framing::chunked) chunked_.emplace(core_.options.max_head_bytes - len);
  broken_ = framing_broken_ = false;
  keep_alive_ = parsed.keep_alive;
  expect_continue_ = parsed.expect_continue;
  continue_sent_ = false;
  floor_start_.reset();
  request_done_at_.reset();
  open_after_grace_ = false;
  on_gone_.clear();  // the waits of the request before, which has ended
}

void Connection::take_arrived_body(wire::ParsedHead& parsed) {
  // Not before "100 Continue". While a read is out (it holds a place in the buffer) only a body
  // that is here whole: one read ahead while the request before was out.
  if (framing_ != wire::Framing::length || remaining_ == 0 || remaining_ > kBodyWithHead || expect_continue_) {
    return;
  }
  const auto want = static_cast<std::size_t>(remaining_);
  if (end_ - beg_ < want) {
    if (reading_) return;
    // What the socket holds already, without waiting; a failure shows on the next read.
    ensure_room(want - (end_ - beg_));
    boost::system::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(buf_.get() + end_, cap_ - end_), ec);
    if (!ec) end_ += n;
    if (!ec) progressed(n);
    if (end_ - beg_ < want) return;
  }
  parsed.body.emplace(buf_.get() + beg_, want);
  beg_ += want;
  remaining_ = 0;
  body_done_ = true;
  // A buffer grown for the body is not kept by an idle connection.
  if (beg_ == end_ && cap_ > kBodyBuffer && !reading_) {
    buf_.reset();
    cap_ = beg_ = end_ = 0;
  }
}

void Connection::fail_head(std::uint16_t status) {
  end_follow_up();
  Out o;
  o.prefix = std::string(status == 431 ? k431 : k400);
  set_phase(Phase::answering);
  push_out(std::move(o));
}

std::optional<wire::ParsedHead> Connection::next_head(const std::shared_ptr<FollowUp>& follow,
                                                      std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> g(follow->mu);
  follow->cv.wait_for(g, wait, [&] { return follow->head.has_value() || follow->ended; });
  if (follow->head) return std::move(follow->head);
  // A head that comes later is handed out by recv() (process_head).
  follow->abandoned = true;
  return std::nullopt;
}

void Connection::abandon(const std::shared_ptr<FollowUp>& follow) {
  std::optional<wire::ParsedHead> head;
  {
    std::lock_guard<std::mutex> g(follow->mu);
    follow->abandoned = true;
    head = std::move(follow->head);
    follow->head.reset();
  }
  // The next request came before its thread gave up: it goes to recv() as any other.
  if (head && !core_.hand_out(shared_from_this(), std::move(*head))) {
    run_here([](Connection& c) { c.close(); });
  }
}

void Connection::end_follow_up() {
  if (!follow_) return;
  auto follow = std::move(follow_);
  follow_.reset();
  {
    std::lock_guard<std::mutex> g(follow->mu);
    follow->ended = true;
  }
  follow->cv.notify_all();
}

// --- bodies -------------------------------------------------------------------------------------

void Connection::read_body(char* buf, std::size_t n, std::uint64_t limit, std::shared_ptr<Completion> done) {
  const bool posted = run_here([buf, n, limit, done](Connection& c) mutable {
    if (c.phase_ == Phase::closed || c.broken_) return done->complete(false);
    if (c.body_done_ || n == 0) return done->complete(true, 0);
    if (c.chunked_) c.chunked_->limit_body(limit);
    c.op_buf_ = buf;
    c.op_n_ = n;
    c.op_got_ = 0;
    c.op_over_limit_ = false;
    // A reader with room for the whole rest of a body of known length gets it in one completion:
    // a large body then costs one wake-up of its thread, not one per arrival.
    c.op_fill_ = c.framing_ == wire::Framing::length && n >= c.remaining_;
    c.op_done_ = std::move(done);
    if (c.expect_continue_ && !c.continue_sent_) {
      c.continue_sent_ = true;
      Out o;
      o.prefix = std::string(k100);
      c.push_out(std::move(o));  // nothing else is written while a request is out
    }
    c.body_step();
  });
  if (!posted) done->complete(false);
}

namespace {

// Runs `d` over the chunked body bytes `held`, the decoded bytes dropped.
PassedOver pass_over_chunks(wire::ChunkedDecoder& d, std::string_view held) {
  PassedOver out;
  char scratch[4096];
  for (;;) {
    std::size_t consumed = 0, produced = 0;
    const auto st = d.decode(held.substr(out.taken), consumed, scratch, sizeof scratch, produced);
    out.taken += consumed;
    if (st == wire::ChunkedDecoder::Status::done) out.whole = true;
    if (st != wire::ChunkedDecoder::Status::done && st != wire::ChunkedDecoder::Status::more) out.broken = true;
    if (st != wire::ChunkedDecoder::Status::more || (consumed == 0 && produced == 0)) return out;
  }
}

}  // namespace

bool Connection::body_here() const {
  if (body_done_) return true;
  if (framing_ == wire::Framing::length) return end_ - beg_ >= remaining_;
  return held_chunks().whole;
}

bool Connection::body_settled() const {
  if (framing_broken_ || body_done_) return true;
  if (framing_ == wire::Framing::length) return body_here();
  const PassedOver held = held_chunks();
  return held.whole || held.broken;
}

PassedOver Connection::held_chunks() const {
  std::string_view held(buf_ ? buf_.get() + beg_ : nullptr, end_ - beg_);
  // Decoded on a copy, so nothing is taken. Not while a read is taking it.
  if (!chunked_ || op_done_ || held.empty()) return {};
  wire::ChunkedDecoder dry = *chunked_;
  return pass_over_chunks(dry, held);
}

void Connection::skip_held_body() {
  if (framing_ == wire::Framing::length) {
    beg_ += static_cast<std::size_t>(remaining_);
    remaining_ = 0;
  } else {
    beg_ += pass_over_chunks(*chunked_, std::string_view(buf_.get() + beg_, end_ - beg_)).taken;
  }
  body_done_ = true;
}

// Moves body bytes already in the read buffer to the waiting read. False when the framing broke.
bool Connection::take_buffered_body() {
  if (framing_ == wire::Framing::length) {
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>({static_cast<std::uint64_t>(end_ - beg_), remaining_, op_n_ - op_got_}));
    if (n > 0) {
      std::memcpy(op_buf_ + op_got_, buf_.get() + beg_, n);
      beg_ += n;
      op_got_ += n;
      remaining_ -= n;
    }
    if (remaining_ == 0) body_done_ = true;
    return true;
  }
  std::size_t consumed = 0, produced = 0;
  const auto st = chunked_->decode(std::string_view(buf_ ? buf_.get() + beg_ : nullptr, end_ - beg_), consumed,
                                   op_buf_ + op_got_, op_n_ - op_got_, produced);
  beg_ += consumed;
  op_got_ += produced;
  if (st == wire::ChunkedDecoder::Status::done) body_done_ = true;
  if (st == wire::ChunkedDecoder::Status::over_limit) op_over_limit_ = true;
  return st == wire::ChunkedDecoder::Status::more || st == wire::ChunkedDecoder::Status::done;
}

void Connection::body_step() {
  if (!take_buffered_body()) {
    broken_ = framing_broken_ = true;
    return finish_read(false);
  }
  // What is here is the answer: the reader asks again for more. What the socket holds already
  // goes with it, read here without waiting: a large body moves in few round trips.
  if (op_got_ > 0 && !body_done_) top_up();
  if (body_done_ || (op_got_ > 0 && !op_fill_)) return finish_read(true);
  if (peer_gone_ || input_ended_) {
    broken_ = true;
    return finish_read(false);
  }
  wait_for_body_bytes();
}

void Connection::top_up() {
  while (framing_ == wire::Framing::length && beg_ == end_ && op_got_ < op_n_ && remaining_ > 0 && !reading_) {
    boost::system::error_code ec;
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, static_cast<std::uint64_t>(op_n_ - op_got_)));
    const std::size_t n = socket_.read_some(asio::buffer(op_buf_ + op_got_, want), ec);
    if (ec || n == 0) return;  // nothing more now; a failure shows on the next read
    progressed(n);
    op_got_ += n;
    remaining_ -= n;
    if (remaining_ == 0) body_done_ = true;
  }
}

void Connection::finish_read(bool ok) {
  clear_deadline();
  auto done = std::move(op_done_);
  op_done_.reset();
  const std::size_t got = op_got_;
  op_buf_ = nullptr;
  op_n_ = op_got_ = 0;
  op_fill_ = false;
  if (done) done->complete(ok, got, op_over_limit_);
  update_yielding();
  request_complete();
  // Once the body is read, the client's leaving is watched for.
  if (phase_ == Phase::handed || phase_ == Phase::streaming) arm_read();
}

// Reads away the rest of an unanswered body (up to kDrainLimit), then the next head.
void Connection::drain_step() {
  static thread_local char sink[16 * 1024];
  while (!body_done_) {
    if (beg_ == end_) return wait_for_body_bytes();
    op_buf_ = sink;
    op_n_ = sizeof sink;
    op_got_ = 0;
    const bool ok = take_buffered_body();
    const std::size_t got = op_got_;
    op_buf_ = nullptr;
    op_n_ = op_got_ = 0;
    if (!ok || got > drain_budget_) return linger();
    drain_budget_ -= got;
  }
  read_next_head();
}

// --- answers --------------------------------------------------------------------------------------

bool Connection::respond(Response response, bool head_method, std::shared_ptr<FollowUp> follow, bool unless_gone) {
  const bool alive = !peer_gone_;
  auto r = std::make_shared<Response>(std::move(response));
  const bool posted = run_here([r, head_method, follow, unless_gone](Connection& c) {
    if (c.phase_ != Phase::handed) {
      if (follow) {
        {
          std::lock_guard<std::mutex> g(follow->mu);
          follow->ended = true;
        }
        follow->cv.notify_all();
      }
      return;
    }
    if (unless_gone && c.peer_gone_) return c.close();
    c.follow_ = follow;
    Out o = c.answer_out(std::move(*r), head_method);
    c.set_phase(Phase::answering);
    c.push_out(std::move(o));
  });
  if (!posted && follow) {
    std::lock_guard<std::mutex> g(follow->mu);
    follow->ended = true;
  }
  return posted && alive;
}

Connection::Out Connection::answer_out(Response r, bool head_method) {
  const std::uint16_t status = r.status();
  const bool no_body_status = (status >= 100 && status < 200) || status == 204 || status == 304;
  // A body read ahead whole (while the request before was out, or with its head) costs nothing
  // to pass over.
  if (!body_done_ && !op_done_ && body_here()) skip_held_body();
  // A client that shut its side may have sent more requests before it did: they are answered.
  // Without one waiting, its answer says the connection ends.
  bool keep = keep_alive_ && !broken_ && !core_.closing() && !(input_ended_ && beg_ == end_) && !r.ends_connection();
  bool drain_first = false;
  if (!body_done_) {
    // A body nobody read: read away a small one after a good answer; otherwise answer and close
    // (an error answer does not wait for, or pay for, a body it refuses).
    const bool small = framing_ != wire::Framing::length || remaining_ <= kDrainLimit;
    const bool waiting_for_continue = expect_continue_ && !continue_sent_;
    if (keep && status < 400 && small && !waiting_for_continue) {
      drain_first = true;
    } else {
      keep = false;
    }
  }
  Out o;
  o.prefix = response_head(r, no_body_status, keep);
  if (!head_method && !no_body_status) {
    if (r.has_file()) {
      o.file = r.file_handle();
      o.file_size = r.body_size();
    } else {
      o.body = r.take_body();
    }
  }
  o.keep_alive = keep;
  o.drain_first = drain_first;
  return o;
}

std::unique_ptr<StreamWriter> Connection::start_stream(std::shared_ptr<ServerCore> core, std::string head,
                                                       bool chunked, bool has_body) {
  auto done = std::make_shared<Completion>();
  auto h = std::make_shared<std::string>(std::move(head));
  const bool posted = run_here([h, done](Connection& c) {
    if (c.phase_ != Phase::handed) return done->complete(false);
    c.look_for_end();
    c.set_phase(Phase::streaming);
    Out o;
    o.prefix = std::move(*h);
    o.done = done;
    c.push_out(std::move(o));
  });
  if (!posted || !done->wait().first) {
    end_out(nullptr, true);
    return nullptr;
  }
  return std::make_unique<ConnStreamWriter>(std::move(core), shared_from_this(), chunked, has_body);
}

std::unique_ptr<RawWriter> Connection::raw_writer(std::shared_ptr<ServerCore> core) {
  run_here([](Connection& c) {
    if (c.phase_ != Phase::handed) return;
    c.look_for_end();
    c.set_phase(Phase::streaming);
  });
  return std::make_unique<ConnRawWriter>(std::move(core), shared_from_this());
}

void Connection::write_out(std::string bytes, bool chunked, std::shared_ptr<StreamQueue> queue,
                           std::shared_ptr<Completion> done) {
  const std::size_t n = bytes.size();
  auto b = std::make_shared<std::string>(std::move(bytes));
  const bool posted = run_here([b, chunked, queue, done, n](Connection& c) {
    if (c.phase_ != Phase::streaming) {
      fail_queue(queue);
      if (done) done->complete(false);
      return;
    }
    Out o;
    if (chunked) o.prefix = chunk_prefix(b->size());
    o.body = std::move(*b);
    if (chunked) o.suffix = "\r\n";
    o.queue = queue;
    // Writers count a part's bytes before they queue it; a raw flush is counted here.
    o.accounted = n;
    if (done) {
      std::lock_guard<std::mutex> g(queue->mu);
      queue->queued_bytes += n;
    }
    o.done = done;
    c.push_out(std::move(o));
  });
  if (!posted) {
    fail_queue(queue);
    if (done) done->complete(false);
  }
}

void Connection::end_out(std::shared_ptr<Completion> done, bool close_after) {
  const bool posted = run_here([done, close_after](Connection& c) {
    if (c.phase_ == Phase::closed) {
      if (done) done->complete(false);
      return;
    }
    if (c.phase_ != Phase::streaming) {
      // Nothing was written by hand (a failed head): just end the connection.
      if (done) done->complete(false);
      if (close_after && c.phase_ == Phase::handed) c.linger();
      return;
    }
    Out o;
    o.done = done;
    o.close_after = close_after;
    c.push_out(std::move(o));
  });
  if (!posted && done) done->complete(false);
}

void Connection::push_out(Out out) {
  out_.push_back(std::move(out));
  if (!writing_) write_next();
}

void Connection::write_next() {
  while (!out_.empty()) {
    Out& o = out_.front();
    if (o.prefix.empty() && o.body.empty() && !o.file) {
      // A marker: everything before it is written.
      Out marker = std::move(o);
      out_.pop_front();
      if (marker.queue) {  // an empty part: nothing to write
        std::lock_guard<std::mutex> g(marker.queue->mu);
        marker.queue->queued_bytes -= marker.accounted;
      }
      if (marker.done) marker.done->complete(true);
      if (marker.close_after) return linger();
      continue;
    }
    writing_ = true;
    update_waiting();
    handed_at_ = io_.clock->now();
    set_deadline(core_.options.write_timeout, handed_at_);
    const std::size_t suffix_len = std::strlen(o.suffix);
    std::array<asio::const_buffer, 3> bufs{asio::buffer(o.prefix), asio::buffer(o.body),
                                           asio::buffer(o.suffix, suffix_len)};
    const std::size_t total = o.prefix.size() + o.body.size() + suffix_len;
    asio::async_write(
        socket_, bufs,
        [self = shared_from_this(), total](const boost::system::error_code& ec, std::size_t n) {
          // Part of it went: the rest waits for the client to make room.
          if (!ec && n > 0 && n < total) self->guarded([&] { self->client_waits(); });
          return asio::transfer_all()(ec, n);
        },
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
          self->guarded([&] { self->written(ec); });
        });
    return;
  }
  writing_ = false;
  update_waiting();
}

void Connection::written(const boost::system::error_code& ec) {
  if (phase_ == Phase::closed) return;
  if (ec) {
    peer_left();
    return close();
  }
  Out& o = out_.front();
  if (o.file) {
    o.prefix.clear();
    return send_file_step();
  }
  Out done = std::move(o);
  out_.pop_front();
  unlooked_ += done.prefix.size() + done.body.size() + std::strlen(done.suffix) + done.file_size;
  client_took(io_.clock->now());
  // A body read may be waiting too (after "100 Continue"): its own time-out goes on.
  if (waiting_for_body()) {
    set_body_deadline();
  } else {
    clear_deadline();
  }
  if (done.queue) {
    {
      std::lock_guard<std::mutex> g(done.queue->mu);
      done.queue->queued_bytes -= done.accounted;
    }
    done.queue->cv.notify_all();
  }
  if (done.done) done.done->complete(true);
  writing_ = false;
  update_waiting();
  if (phase_ == Phase::answering && out_.empty()) return after_answer(done.keep_alive, done.drain_first);
  write_next();
}

void Connection::send_file_step() {
  Out& o = out_.front();
  std::size_t turn = 0;
  while (o.file_offset < o.file_size) {
    if (turn >= kSendfileTurn) {
      // A large file shares the thread: the rest goes on after what else is waiting.
      asio::post(io_.ctx, [self = shared_from_this()] {
        self->guarded([&] {
          if (self->phase_ != Phase::closed) self->send_file_step();
        });
      });
      return;
    }
    off_t off = static_cast<off_t>(o.file_offset);
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(o.file_size - o.file_offset, kSendfileSlice));
    handed_at_ = io_.clock->now();
    const ssize_t n = ::sendfile(socket_.native_handle(), o.file->fd, &off, want);
    if (n > 0) {
      o.file_offset += static_cast<std::uint64_t>(n);
      turn += static_cast<std::size_t>(n);
      set_deadline(core_.options.write_timeout, handed_at_);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      client_waits();
      socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](const boost::system::error_code& ec) {
        self->guarded([&] {
          if (self->phase_ == Phase::closed) return;
          if (ec) return self->close();
          self->send_file_step();
        });
      });
      return;
    }
    return close();  // the file shrank under us, or the socket failed
  }
  o.file.reset();
  written({});
}

void Connection::after_answer(bool keep_alive, bool drain_first) {
  grace_look_ = IoThread::Time::max();  // answered: no end to look for
  line_from_ = handed_at_.time_since_epoch().count();
  // The client asked for the end, sent its whole request and nothing after it: there is nothing
  // of its to read away, so the connection closes at once (the answer still goes out before our
  // end of the connection).
  if (!keep_alive_ && body_done_ && !broken_ && beg_ == end_ && !peer_gone_) return close();
  // A closed server takes no further requests, not even on connections it kept open.
  if (!keep_alive || core_.closing()) return linger();
  if (drain_first) {
    set_phase(Phase::draining);
    drain_budget_ = kDrainLimit;
    return drain_step();
  }
  read_next_head();
}

// One answer in flight: a client that takes none of it gets no next one, however many requests
// it has sent, so it costs one answer and no thread. What is left of the answers is looked at
// when something may be: the answer had to wait for room, enough has gone since the last look
// that a client that takes nothing holds up more than a little, or the cap is near (where a
// stalled answer must be seen to give way); otherwise the answer has left as far as it matters.
void Connection::read_next_head() {
  if (!had_to_wait_ && unlooked_ < kLookEvery && !core_.near_cap()) return read_head();
  had_to_wait_ = false;
  const auto queue = send_queue(socket_.native_handle());
  if (!queue || queue->unsent == 0) {
    unlooked_ = 0;
    return read_head();
  }
  taken_at_ = io_.clock->now();
  set_phase(Phase::sending);
  set_deadline(core_.options.write_timeout, taken_at_);
  first_look_at_client(*queue, taken_at_);
  writable_when_sent(socket_.native_handle(), true);
  arm_read();  // the client leaving, and what it sends meanwhile up to the read-ahead
  wait_until_sent();
}

void Connection::wait_until_sent() {
  socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](const boost::system::error_code& ec) {
    self->guarded([&] {
      if (self->phase_ != Phase::sending) return;
      if (ec) return self->close();
      self->sent_step();
    });
  });
}

void Connection::sent_step() {
  const auto queue = send_queue(socket_.native_handle());
  if (queue && queue->unsent > 0) {
    pollfd p{socket_.native_handle(), 0, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP))) return close();  // nobody takes it
    return wait_until_sent();
  }
  writable_when_sent(socket_.native_handle(), false);
  unlooked_ = 0;
  clear_deadline();
  set_client_stalled(false);
  if (core_.closing()) return linger();
  read_head();
}

// Our side is done: say so (FIN), read away what the client still sends for a moment, then close.
void Connection::linger() {
  if (phase_ == Phase::closed) return;
  end_follow_up();
  set_phase(Phase::lingering);
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  // Nothing of the client's is left to read away when its side has ended.
  if (ec || peer_gone_ || input_ended_) return close();
  set_deadline(std::min<std::chrono::milliseconds>(kLingerTime, core_.options.head_timeout));
  beg_ = end_ = 0;
  drain_budget_ = kLingerLimit;
  arm_read();
}

}  // namespace base::http
