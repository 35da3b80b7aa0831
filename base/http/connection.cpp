// One connection on its I/O thread: heads are read and parsed here, bodies read straight into
// the buffers of the threads that asked, answers written with gather writes or sendfile, unread
// bodies drained (or the connection closed), and closing is graceful (our side first, the
// client's late bytes read away for a moment) so that an answer is not lost to a reset.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/http/server_core.h"

namespace base::http {

namespace {

constexpr std::size_t kFirstBuffer = 16 * 1024;
constexpr std::size_t kBodyBuffer = 64 * 1024;
constexpr std::size_t kDrainLimit = 1024 * 1024;
constexpr std::size_t kLingerLimit = 1024 * 1024;
constexpr auto kLingerTime = std::chrono::milliseconds(2000);
constexpr std::size_t kSendfileSlice = 1024 * 1024;
constexpr std::size_t kSendfileTurn = 8 * 1024 * 1024;  // then other connections of the thread get a turn
constexpr int kSocketBuffer = 4 * 1024 * 1024;
// A request's thread that writes or reads for itself waits for the socket in slices of this,
// up to the patience without progress; then the I/O thread carries on.
constexpr auto kDirectSlice = std::chrono::milliseconds(20);
constexpr auto kDirectPatience = std::chrono::milliseconds(1000);

constexpr std::string_view k400 = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view k431 =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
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

char hex_digit(unsigned v) { return "0123456789abcdef"[v & 15]; }

std::string chunk_prefix(std::size_t n) {
  char tmp[20];
  int i = 0;
  do {
    tmp[i++] = hex_digit(static_cast<unsigned>(n));
    n >>= 4;
  } while (n);
  std::string out;
  out.reserve(static_cast<std::size_t>(i) + 2);
  while (i) out.push_back(tmp[--i]);
  out += "\r\n";
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Writers that a request's thread holds.

namespace {

class ConnStreamWriter final : public StreamWriter {
 public:
  ConnStreamWriter(std::shared_ptr<ServerCore> core, std::shared_ptr<Connection> conn, bool chunked, bool has_body)
      : core_(std::move(core)), conn_(std::move(conn)), chunked_(chunked), has_body_(has_body) {}
  ~ConnStreamWriter() override { conn_->end_out(nullptr, true); }

  bool write_part(std::string data) override {
    if (ended_) return false;
    // An answer without a body (HEAD, 204, 304) has nothing after its head.
    if (data.empty() || !has_body_) return !failed();
    if (failed()) return false;
    if (!conn_->write_part(std::move(data), chunked_, queue_)) return false;
    // Wait while much is queued: the client sets the pace, not the memory of the process.
    std::unique_lock<std::mutex> g(queue_->mu);
    while (queue_->queued_bytes > kQueuedLimit && !queue_->failed) queue_->cv.wait_for(g, std::chrono::seconds(1));
    return !queue_->failed;
  }

  bool finish() override {
    if (ended_) return false;
    ended_ = true;
    // The last chunk: an empty part in chunked framing.
    if (chunked_ && !conn_->write_part(std::string(), true, queue_)) return false;
    {
      std::lock_guard<std::mutex> g(queue_->mu);
      if (queue_->failed) return false;
      if (queue_->queued_bytes == 0) return true;  // all of it went out from this thread
    }
    auto done = std::make_shared<Completion>();
    conn_->end_out(done, false);
    const bool ok = done->wait().first && !failed();
    // The connection closes when the writer goes: its owner may want to note the answer first.
    return ok;
  }

 private:
  static constexpr std::size_t kQueuedLimit = 4 * 1024 * 1024;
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
    conn_->write_out(std::move(buf_), false, queue_, nullptr);
    buf_.clear();
    auto done = std::make_shared<Completion>();
    conn_->end_out(done, false);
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

Connection::Connection(ServerCore& core, IoThread& io, tcp::socket socket, std::optional<PeerAddress> peer,
                       bool counted)
    : core_(core), io_(io), socket_(std::move(socket)), timer_(io.ctx), peer_(std::move(peer)), counted_(counted) {
  boost::system::error_code ec;
  socket_.native_non_blocking(true, ec);
  socket_.set_option(tcp::no_delay(true), ec);
  // Roomy kernel buffers: a large body or answer part moves in a few system calls.
  socket_.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ec);
  socket_.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ec);
  fd_ = socket_.native_handle();
}

Connection::~Connection() = default;

template <class F>
void Connection::guarded(F&& f) noexcept {
  try {
    f();
  } catch (...) {
    on_exception();
  }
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

void Connection::arm_timer(std::chrono::milliseconds d) {
  const std::uint64_t gen = ++timer_gen_;
  timer_.expires_after(d);
  timer_.async_wait([self = shared_from_this(), gen](const boost::system::error_code& ec) {
    if (ec || gen != self->timer_gen_ || self->phase_ == Phase::closed) return;
    self->close();  // no progress in time: the connection is given up
  });
}

void Connection::stop_timer() {
  ++timer_gen_;
  timer_.cancel();
}

void Connection::start() {
  guarded([&] {
    io_.live.emplace(this, shared_from_this());
    read_head();
  });
}

void Connection::close() {
  if (phase_ == Phase::closed) return;
  phase_ = Phase::closed;
  gone_ = true;
  stop_timer();
  {
    std::lock_guard<std::mutex> g(fd_mu_);
    boost::system::error_code ec;
    socket_.close(ec);
    fd_ = -1;
  }
  if (op_done_) finish_read(false);
  for (auto& o : out_) {
    if (o.queue) {
      std::lock_guard<std::mutex> g(o.queue->mu);
      o.queue->failed = true;
      o.queue->cv.notify_all();
    }
    if (o.done) o.done->complete(false);
  }
  out_.clear();
  if (counted_) core_.release(peer_);
  counted_ = false;
  // The thread's hold goes last: it may be the only one left.
  auto it = io_.live.find(this);
  if (it == io_.live.end()) return;
  auto last = std::move(it->second);
  io_.live.erase(it);
}

void Connection::close_if_idle() {
  if (phase_ == Phase::head) close();
}

bool Connection::peer_closed() {
  std::lock_guard<std::mutex> g(fd_mu_);
  if (fd_ < 0 || gone_) return true;
  pollfd p{fd_, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// --- heads ------------------------------------------------------------------------------------

void Connection::ensure_room(std::size_t want) {
  if (!buf_) {
    cap_ = std::max(kFirstBuffer, want);
    buf_.reset(new char[cap_]);  // not zero-filled: only bytes read into it are ever looked at
    beg_ = end_ = 0;
  }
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

void Connection::read_head() {
  phase_ = Phase::head;
  arm_timer(core_.options.head_timeout);
  try_head();
}

wire::HeadScan Connection::scan_buffered_head() {
  if (beg_ == end_) {
    beg_ = end_ = 0;
  }
  const std::string_view data(buf_.get() + beg_, end_ - beg_);
  const std::size_t empty = wire::empty_lines(data);
  if (empty > 0) {
    beg_ += empty;
    scanned_ = 0;
  }
  auto scan = wire::scan_head(std::string_view(buf_.get() + beg_, end_ - beg_), core_.options.max_head_bytes,
                               scanned_);
  if (!scan.end && !scan.too_large) {
    scanned_ = scan.scanned;
    // Room for the rest of a head that fits, in reads of a useful size.
    const std::size_t have = end_ - beg_;
    ensure_room(std::max<std::size_t>(4096, std::min(core_.options.max_head_bytes + 4 - have, kFirstBuffer)));
  }
  return scan;
}

void Connection::try_head() {
  const auto scan = scan_buffered_head();
  if (scan.end) return process_head(*scan.end);
  if (scan.too_large) return fail_head(431);
  socket_.async_read_some(asio::buffer(buf_.get() + end_, cap_ - end_),
                          [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                            self->guarded([&] {
                              if (self->phase_ != Phase::head) return;
                              if (ec) return self->close();  // gone, reset or timed out: nobody to answer
                              self->end_ += n;
                              self->try_head();
                            });
                          });
}

void Connection::process_head(std::size_t len) {
  auto parsed = wire::parse_head(std::string_view(buf_.get() + beg_, len));
  if (!parsed) return fail_head(400);
  stop_timer();
  phase_ = Phase::handed;
  begin_request(*parsed, len);
  if (!core_.hand_out(shared_from_this(), std::move(*parsed))) close();
}

void Connection::begin_request(const wire::ParsedHead& parsed, std::size_t len) {
  beg_ += len;
  scanned_ = 0;
  framing_ = parsed.framing;
  remaining_ = parsed.length;
  body_done_ = framing_ == wire::Framing::none;
  chunked_.reset();
  if (framing_ == wire::Framing::chunked) chunked_.emplace(core_.options.max_head_bytes - len);
  broken_ = false;
  keep_alive_ = parsed.keep_alive;
  expect_continue_ = parsed.expect_continue;
  continue_sent_ = false;
  body_owned_ = true;
}

std::optional<wire::ParsedHead> Connection::next_head(std::chrono::milliseconds wait) {
  if (!held_) return std::nullopt;
  const auto until = std::chrono::steady_clock::now() + wait;
  {
    std::lock_guard<std::mutex> g(fd_mu_);
    // The I/O thread leaves a held connection alone, and close() waits for this lock: the
    // buffer and the descriptor are this thread's here.
    while (fd_ >= 0 && !gone_ && !core_.closing()) {
      const auto scan = scan_buffered_head();
      if (scan.too_large) break;  // the I/O thread answers it
      if (scan.end) {
        auto parsed = wire::parse_head(std::string_view(buf_.get() + beg_, *scan.end));
        if (!parsed) break;
        begin_request(*parsed, *scan.end);
        held_ = false;
        return parsed;
      }
      const ssize_t r = ::recv(fd_, buf_.get() + end_, cap_ - end_, MSG_DONTWAIT);
      if (r > 0) {
        end_ += static_cast<std::size_t>(r);
        continue;
      }
      if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
      if (errno == EINTR) continue;
      const auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds(0)) break;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      pollfd p{fd_, POLLIN | POLLRDHUP, 0};
      if (::ppoll(&p, 1, &ts, nullptr) == 0) break;  // nothing in time
    }
  }
  give_back();
  return std::nullopt;
}

void Connection::give_back() {
  if (!held_) return;
  held_ = false;
  auto self = shared_from_this();
  core_.post(io_, [self] {
    self->guarded([&] {
      if (self->phase_ != Phase::handed) return;
      self->phase_ = Phase::answering;
      self->after_answer(true, false);
    });
  });
}

void Connection::fail_head(std::uint16_t status) {
  Out o;
  o.prefix = std::string(status == 431 ? k431 : k400);
  o.keep_alive = false;
  phase_ = Phase::answering;
  arm_timer(core_.options.write_timeout);
  push_out(std::move(o));
}

// --- bodies -------------------------------------------------------------------------------------

void Connection::read_body(char* buf, std::size_t n, std::shared_ptr<Completion> done) {
  auto self = shared_from_this();
  const bool posted = core_.post(io_, [self, buf, n, done]() mutable {
    self->guarded([&] {
      if (self->phase_ == Phase::closed || self->broken_) return done->complete(false);
      if (self->body_done_ || n == 0) return done->complete(true, 0);
      self->op_buf_ = buf;
      self->op_n_ = n;
      self->op_got_ = 0;
      self->op_done_ = std::move(done);
      if (self->expect_continue_ && !self->continue_sent_) {
        self->continue_sent_ = true;
        self->arm_timer(self->core_.options.write_timeout);
        asio::async_write(self->socket_, asio::buffer(k100.data(), k100.size()),
                          [self](const boost::system::error_code& ec, std::size_t) {
                            self->guarded([&] {
                              if (self->phase_ == Phase::closed) return;
                              if (ec) return self->close();
                              self->body_step();
                            });
                          });
        return;
      }
      self->body_step();
    });
  });
  if (!posted) done->complete(false);
}

std::optional<std::size_t> Connection::read_body_now(char* buf, std::size_t n) {
  std::unique_lock<std::mutex> g(fd_mu_);
  if (!body_owned_ || fd_ < 0 || broken_ || framing_ != wire::Framing::length) return std::nullopt;
  if (expect_continue_ && !continue_sent_) return std::nullopt;
  if (body_done_ || n == 0) return std::size_t{0};
  std::size_t got = 0;
  const std::size_t buffered = static_cast<std::size_t>(
      std::min<std::uint64_t>({static_cast<std::uint64_t>(end_ - beg_), remaining_, n}));
  if (buffered > 0) {
    std::memcpy(buf, buf_.get() + beg_, buffered);
    beg_ += buffered;
    remaining_ -= buffered;
    got = buffered;
  }
  auto waited = std::chrono::milliseconds(0);
  while (got < n && remaining_ > 0 && fd_ >= 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, n - got));
    const ssize_t r = ::recv(fd_, buf + got, want, MSG_DONTWAIT);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
      remaining_ -= static_cast<std::uint64_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    // Nothing more yet: what is here is the answer; with nothing at all, wait a little for the
    // client here (the lock let go) before leaving it to the I/O thread. The end or a failure
    // is left to the I/O thread's read, which reports it.
    if (got > 0 || r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || waited >= kDirectPatience) break;
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    g.unlock();
    ::poll(&p, 1, static_cast<int>(kDirectSlice.count()));
    g.lock();
    waited += kDirectSlice;
    if (!body_owned_ || broken_) break;
  }
  if (remaining_ == 0) body_done_ = true;
  if (got == 0) return std::nullopt;
  return got;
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
  const auto st = chunked_->decode(std::string_view(buf_.get() + beg_, end_ - beg_), consumed, op_buf_ + op_got_,
                                   op_n_ - op_got_, produced);
  beg_ += consumed;
  op_got_ += produced;
  if (st == wire::ChunkedDecoder::Status::done) body_done_ = true;
  return st == wire::ChunkedDecoder::Status::more || st == wire::ChunkedDecoder::Status::done;
}

void Connection::body_step() {
  if (!take_buffered_body()) {
    broken_ = true;
    return finish_read(false);
  }
  if (body_done_ || op_got_ == op_n_) return finish_read(true);
  arm_timer(core_.options.body_read_timeout);
  auto self = shared_from_this();
  auto on_read = [self](const boost::system::error_code& ec, std::size_t n, bool direct) {
    self->guarded([&] {
      if (self->phase_ == Phase::closed || !self->op_done_) return;
      if (ec) {
        self->broken_ = true;
        return self->finish_read(false);
      }
      if (direct) {
        self->op_got_ += n;
        self->remaining_ -= n;
        if (self->remaining_ == 0) self->body_done_ = true;
      } else {
        self->end_ += n;
      }
      self->body_step();
    });
  };
  if (framing_ == wire::Framing::length && beg_ == end_) {
    // Straight from the socket into the reader's buffer: no copy of the body in between.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, static_cast<std::uint64_t>(op_n_ - op_got_)));
    socket_.async_read_some(asio::buffer(op_buf_ + op_got_, want),
                            [on_read](const boost::system::error_code& ec, std::size_t n) { on_read(ec, n, true); });
    return;
  }
  if (beg_ == end_) beg_ = end_ = 0;
  ensure_room(std::min<std::size_t>(kBodyBuffer, std::max<std::size_t>(4096, cap_ - end_)));
  socket_.async_read_some(asio::buffer(buf_.get() + end_, cap_ - end_),
                          [on_read](const boost::system::error_code& ec, std::size_t n) { on_read(ec, n, false); });
}

void Connection::finish_read(bool ok) {
  stop_timer();
  auto done = std::move(op_done_);
  op_done_.reset();
  const std::size_t got = op_got_;
  op_buf_ = nullptr;
  op_n_ = op_got_ = 0;
  if (done) done->complete(ok, got);
}

// Reads away the rest of an unanswered body (at most `budget` bytes), then the next head.
void Connection::drain(std::size_t budget) {
  phase_ = Phase::draining;
  static thread_local char sink[16 * 1024];
  while (!body_done_) {
    if (beg_ < end_) {
      op_buf_ = sink;
      op_n_ = sizeof sink;
      op_got_ = 0;
      const bool ok = take_buffered_body();
      const std::size_t got = op_got_;
      op_buf_ = nullptr;
      op_n_ = op_got_ = 0;
      if (!ok || got > budget) return linger();
      budget -= got;
      continue;
    }
    arm_timer(core_.options.body_read_timeout);
    ensure_room(std::min<std::size_t>(kBodyBuffer, std::max<std::size_t>(4096, cap_ - end_)));
    socket_.async_read_some(asio::buffer(buf_.get() + end_, cap_ - end_),
                            [self = shared_from_this(), budget](const boost::system::error_code& ec, std::size_t n) {
                              self->guarded([&] {
                                if (self->phase_ != Phase::draining) return;
                                if (ec) return self->close();
                                self->end_ += n;
                                self->drain(budget);
                              });
                            });
    return;
  }
  read_head();
}

// --- answers --------------------------------------------------------------------------------------

bool Connection::respond(Response response, bool head_method, bool hold, bool& held) {
  held = false;
  if (gone_) {
    release_body();
    return false;
  }
  const bool alive = !peer_closed();
  auto self = shared_from_this();
  if (!body_owned_ || response.has_file()) {
    release_body();
    const bool posted = core_.post(io_, [self, r = std::move(response), head_method]() mutable {
      self->guarded([&] { self->send_response(std::move(r), head_method); });
    });
    return posted && alive;
  }
  // This thread still owns the request's side of the connection (nothing is being read or
  // written for it): the answer goes out from here, and the I/O thread only carries on after it.
  Out o = answer_out(std::move(response), head_method);
  release_body();
  std::size_t sent = 0;
  {
    std::lock_guard<std::mutex> g(fd_mu_);
    if (fd_ >= 0 && !gone_) {
      iovec iov[2] = {{o.prefix.data(), o.prefix.size()}, {o.body.data(), o.body.size()}};
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = 2;
      ssize_t r;
      do {
        r = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      } while (r < 0 && errno == EINTR);
      if (r > 0) sent = static_cast<std::size_t>(r);  // a failure shows again on the I/O thread's write
    }
  }
  if (sent < o.prefix.size()) {
    o.prefix.erase(0, sent);
  } else {
    o.body_skip = sent - o.prefix.size();
    o.prefix.clear();
  }
  const bool all_sent = o.prefix.empty() && o.body_skip == o.body.size();
  if (hold && all_sent && o.keep_alive && !o.drain_first) {
    // The next request may come back to this thread (next_head); the I/O thread is not woken.
    held_ = held = true;
    return alive;
  }
  const bool posted = core_.post(io_, [self, o = std::move(o), all_sent]() mutable {
    self->guarded([&] {
      if (self->phase_ != Phase::handed) return;
      self->phase_ = Phase::answering;
      if (all_sent) return self->after_answer(o.keep_alive, o.drain_first);
      self->push_out(std::move(o));
    });
  });
  return posted && alive;
}

Connection::Out Connection::answer_out(Response r, bool head_method) {
  const std::uint16_t status = r.status();
  const bool no_body_status = (status >= 100 && status < 200) || status == 204 || status == 304;
  bool keep = keep_alive_ && !broken_ && !core_.closing();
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
  const bool send_body = !head_method && !no_body_status;
  if (send_body) {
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

void Connection::send_response(Response r, bool head_method) {
  if (phase_ != Phase::handed) return;
  Out o = answer_out(std::move(r), head_method);
  phase_ = Phase::answering;
  push_out(std::move(o));
}

std::unique_ptr<StreamWriter> Connection::start_stream(std::shared_ptr<ServerCore> core, std::string head,
                                                       bool chunked, bool has_body) {
  auto self = shared_from_this();
  std::size_t sent = 0;
  {
    // Nothing else is written or read for the request now: the head goes out from here.
    std::unique_lock<std::mutex> g(fd_mu_);
    if (fd_ >= 0 && !gone_ && parts_queued_ == 0) {
      iovec iov[1] = {{head.data(), head.size()}};
      bool failed = false;
      sent = write_now(g, iov, 1, failed);
      if (failed) {
        g.unlock();
        end_out(nullptr, true);
        return nullptr;
      }
    }
  }
  if (sent == head.size()) {
    const bool posted = core_.post(io_, [self] {
      self->guarded([&] {
        if (self->phase_ == Phase::handed) self->phase_ = Phase::streaming;
      });
    });
    if (posted) return std::make_unique<ConnStreamWriter>(std::move(core), std::move(self), chunked, has_body);
    return nullptr;
  }
  head.erase(0, sent);
  auto done = std::make_shared<Completion>();
  const bool posted = core_.post(io_, [self, head = std::move(head), done]() mutable {
    self->guarded([&] {
      if (self->phase_ != Phase::handed) return done->complete(false);
      self->phase_ = Phase::streaming;
      Out o;
      o.prefix = std::move(head);
      o.done = done;
      self->push_out(std::move(o));
    });
  });
  if (!posted || !done->wait().first) {
    end_out(nullptr, true);
    return nullptr;
  }
  return std::make_unique<ConnStreamWriter>(std::move(core), std::move(self), chunked, has_body);
}

std::unique_ptr<RawWriter> Connection::raw_writer(std::shared_ptr<ServerCore> core) {
  auto self = shared_from_this();
  core_.post(io_, [self]() mutable {
    self->guarded([&] {
      if (self->phase_ == Phase::handed) self->phase_ = Phase::streaming;
    });
  });
  return std::make_unique<ConnRawWriter>(std::move(core), std::move(self));
}

void Connection::write_out(std::string bytes, bool chunked, std::shared_ptr<StreamQueue> queue,
                           std::shared_ptr<Completion> done) {
  auto self = shared_from_this();
  const std::size_t n = bytes.size();
  auto fail = [queue, done] {
    if (queue) {
      std::lock_guard<std::mutex> g(queue->mu);
      queue->failed = true;
      queue->cv.notify_all();
    }
    if (done) done->complete(false);
  };
  const bool posted = core_.post(io_, [self, bytes = std::move(bytes), chunked, queue, done, n, fail]() mutable {
    self->guarded([&] {
      if (self->phase_ != Phase::streaming) return fail();
      Out o;
      if (chunked) {
        o.prefix = chunk_prefix(bytes.size());
        o.body = std::move(bytes);
        o.suffix = "\r\n";
      } else {
        o.body = std::move(bytes);
      }
      o.queue = std::move(queue);
      o.accounted = n;
      o.done = std::move(done);
      self->push_out(std::move(o));
    });
  });
  if (!posted) fail();
}

// Writes `iov` from the calling thread (holding fd_mu_ in `g`) while the socket takes it; when
// it is full, waits for room in short slices with the lock let go, for up to kDirectPatience
// without progress. The count written: all of it, or less when the rest is better left to the I/O
// thread (a slow client: its write time-out applies there) or the connection failed (`failed`).
std::size_t Connection::write_now(std::unique_lock<std::mutex>& g, iovec* iov, int n, bool& failed) {
  std::size_t sent = 0;
  int first = 0;
  auto waited = std::chrono::milliseconds(0);
  while (first < n) {
    if (iov[first].iov_len == 0) {
      ++first;
      continue;
    }
    if (fd_ < 0 || gone_) {
      failed = true;
      return sent;
    }
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = static_cast<std::size_t>(n - first);
    const ssize_t r = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0) {
      std::size_t left = static_cast<std::size_t>(r);
      sent += left;
      while (left > 0) {
        const std::size_t step = std::min(left, iov[first].iov_len);
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + step;
        iov[first].iov_len -= step;
        left -= step;
        if (iov[first].iov_len == 0) ++first;
      }
      waited = std::chrono::milliseconds(0);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      failed = true;
      return sent;
    }
    if (waited >= kDirectPatience) return sent;
    // The lock is let go while waiting: a close on the I/O thread never waits for a slow client.
    pollfd p{fd_, POLLOUT, 0};
    g.unlock();
    ::poll(&p, 1, static_cast<int>(kDirectSlice.count()));
    g.lock();
    waited += kDirectSlice;
  }
  return sent;
}

bool Connection::write_part(std::string bytes, bool chunked, const std::shared_ptr<StreamQueue>& queue) {
  std::string prefix = chunked ? chunk_prefix(bytes.size()) : std::string();
  const char* suffix = chunked ? "\r\n" : "";
  const std::size_t suffix_len = std::strlen(suffix);
  const std::size_t total = prefix.size() + bytes.size() + suffix_len;
  std::size_t sent = 0;
  {
    std::unique_lock<std::mutex> g(fd_mu_);
    if (fd_ < 0 || gone_) return false;
    if (parts_queued_ == 0) {
      // Nothing waits before this part: it goes out from this thread, in one gather write, and
      // the I/O thread is not involved at all while the client keeps up.
      iovec iov[3] = {{prefix.data(), prefix.size()}, {bytes.data(), bytes.size()},
                      {const_cast<char*>(suffix), suffix_len}};
      bool failed = false;
      sent = write_now(g, iov, 3, failed);
      if (failed) {
        std::lock_guard<std::mutex> q(queue->mu);
        queue->failed = true;
        return false;
      }
      if (sent == total) return true;
    }
    ++parts_queued_;
  }
  // The rest, in order after whatever is queued, by the I/O thread.
  Out o;
  std::size_t skip = sent;
  if (skip < prefix.size()) {
    o.prefix = prefix.substr(skip);
    skip = 0;
  } else {
    skip -= prefix.size();
  }
  const std::size_t body_len = bytes.size();
  if (skip <= body_len) {
    o.body_skip = skip;
    o.suffix = suffix;
  } else {
    o.body_skip = body_len;
    o.suffix = suffix + (skip - body_len);
  }
  o.body = std::move(bytes);
  o.accounted = total - sent;
  o.queue = queue;
  o.part = true;
  {
    std::lock_guard<std::mutex> g(queue->mu);
    queue->queued_bytes += o.accounted;
  }
  queue_part(std::move(o));
  std::lock_guard<std::mutex> g(queue->mu);
  return !queue->failed;
}

void Connection::queue_part(Out out) {
  auto self = shared_from_this();
  auto queue = out.queue;
  auto fail = [queue] {
    std::lock_guard<std::mutex> g(queue->mu);
    queue->failed = true;
    queue->cv.notify_all();
  };
  const bool posted = core_.post(io_, [self, o = std::move(out), fail]() mutable {
    self->guarded([&] {
      if (self->phase_ != Phase::streaming) return fail();
      self->push_out(std::move(o));
    });
  });
  if (!posted) fail();
}

void Connection::end_out(std::shared_ptr<Completion> done, bool close_after) {
  auto self = shared_from_this();
  const bool posted = core_.post(io_, [self, done, close_after]() mutable {
    self->guarded([&] {
      if (self->phase_ == Phase::closed) {
        if (done) done->complete(false);
        return;
      }
      if (self->phase_ != Phase::streaming) {
        // Nothing was written by hand (a failed head): just end the connection.
        if (done) done->complete(false);
        if (close_after && self->phase_ == Phase::handed) self->linger();
        return;
      }
      Out o;
      o.done = std::move(done);
      o.close_after = close_after;
      self->push_out(std::move(o));
    });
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
      if (marker.done) marker.done->complete(true);
      if (marker.close_after) return linger();
      continue;
    }
    writing_ = true;
    arm_timer(core_.options.write_timeout);
    const std::size_t suffix_len = std::strlen(o.suffix);
    std::array<asio::const_buffer, 3> bufs{asio::buffer(o.prefix),
                                           asio::buffer(o.body.data() + o.body_skip, o.body.size() - o.body_skip),
                                           asio::buffer(o.suffix, suffix_len)};
    asio::async_write(socket_, bufs, [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
      self->guarded([&] { self->written(ec); });
    });
    return;
  }
  writing_ = false;
}

void Connection::written(const boost::system::error_code& ec) {
  if (phase_ == Phase::closed) return;
  if (ec) return close();
  Out& o = out_.front();
  if (o.file) {
    o.prefix.clear();
    return send_file_step();
  }
  Out done = std::move(o);
  out_.pop_front();
  stop_timer();
  if (done.part) {
    std::lock_guard<std::mutex> g(fd_mu_);
    --parts_queued_;
  }
  if (done.queue) {
    std::lock_guard<std::mutex> g(done.queue->mu);
    done.queue->queued_bytes -= done.accounted;
    done.queue->cv.notify_all();
  }
  if (done.done) done.done->complete(true);
  writing_ = false;
  if (phase_ == Phase::answering) return after_answer(done.keep_alive, done.drain_first);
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
    const ssize_t n = ::sendfile(socket_.native_handle(), o.file->fd, &off, want);
    if (n > 0) {
      o.file_offset += static_cast<std::uint64_t>(n);
      turn += static_cast<std::size_t>(n);
      arm_timer(core_.options.write_timeout);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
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
  // A closed server takes no further requests, not even on connections it kept open.
  if (!keep_alive || core_.closing()) return linger();
  if (drain_first) return drain(kDrainLimit);
  read_head();
}

// Our side is done: say so (FIN), read away what the client still sends for a moment, then close.
void Connection::linger() {
  if (phase_ == Phase::closed) return;
  phase_ = Phase::lingering;
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return close();
  arm_timer(std::min<std::chrono::milliseconds>(kLingerTime, core_.options.head_timeout));
  ensure_room(4096);
  beg_ = end_ = 0;
  linger_read(kLingerLimit);
}

void Connection::linger_read(std::size_t left) {
  socket_.async_read_some(asio::buffer(buf_.get(), cap_),
                          [self = shared_from_this(), left](const boost::system::error_code& ec, std::size_t n) {
                            self->guarded([&] {
                              if (self->phase_ != Phase::lingering) return;
                              if (ec || n >= left) return self->close();
                              self->linger_read(left - n);
                            });
                          });
}

}  // namespace base::http
