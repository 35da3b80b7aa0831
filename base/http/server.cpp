#include "base/http/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include "base/fs/atomic_file.h"
#include "base/sync/thread.h"
#include "base/text/strings.h"

namespace base::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kConnectionStack = 256 * 1024;
constexpr std::size_t kAcceptStack = 256 * 1024;
constexpr std::size_t kRawBufferFlushAt = 64 * 1024;
constexpr std::size_t kDrainLimit = 1024 * 1024;
constexpr std::size_t kSendSlice = 1024 * 1024;
constexpr int kSocketBuffer = 4 * 1024 * 1024;
constexpr std::size_t kReadBuffer = 64 * 1024;

std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return errno_text(ec.value());
  }
  return ec.message();
}

// Waits until `fd` is ready for `events` or `deadline` passes. False on time-out or poll error.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

// A socket stream for Beast's synchronous algorithms whose every read waits at most until a
// deadline that the owner sets before each operation.
class TimedStream {
 public:
  explicit TimedStream(tcp::socket& socket) : socket_(socket) {}
  using executor_type = tcp::socket::executor_type;
  executor_type get_executor() { return socket_.get_executor(); }

  void set_deadline(Clock::time_point d) { deadline_ = d; }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    for (;;) {
      const std::size_t n = socket_.read_some(buffers, ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
      if (!wait_ready(socket_.native_handle(), POLLIN, deadline_)) {
        ec = asio::error::timed_out;
        return 0;
      }
    }
  }
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  tcp::socket& socket_;
  Clock::time_point deadline_ = Clock::now();
};

std::optional<PeerAddress> to_peer(const tcp::endpoint& ep) {
  PeerAddress p;
  const auto addr = ep.address();
  p.port = ep.port();
  if (addr.is_v4()) {
    const auto b = addr.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), p.bytes.begin());
    p.v6 = false;
  } else {
    const auto b = addr.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), p.bytes.begin());
    p.v6 = true;
  }
  p.ip = addr.to_string();
  return p;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Connection: one accepted socket, read by its own thread. The thread parses a head, hands the
// request to the server queue and waits until the request is done before reading the next one.

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class Outcome { pending, responded, raw, closed };

  Connection(std::shared_ptr<asio::io_context> io, tcp::socket socket, ServerOptions options)
      : io_(std::move(io)), socket_(std::move(socket)), stream_(socket_), options_(options) {
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
    socket_.set_option(tcp::no_delay(true), ec);
    // Roomy kernel buffers: a 1 MiB body or answer part then moves in a few system calls
    // instead of one thread wake-up per window's worth.
    socket_.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ec);
    socket_.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ec);
    // Beast reads at most the buffer's free capacity per call: give it room for large reads.
    buffer_.reserve(kReadBuffer);
  }

  ~Connection() { close(); }

  void close() {
    std::lock_guard<std::mutex> g(close_lock_);
    if (socket_.is_open()) {
      boost::system::error_code ec;
      socket_.shutdown(tcp::socket::shutdown_both, ec);
      socket_.close(ec);
    }
  }

  // Reads the next request head. False when the connection should end (closed, timed out, bad
  // request answered).
  bool read_head() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(options_.max_head_bytes));
    parser_->body_limit(boost::none);
    body_started_ = false;
    continue_sent_ = false;
    stream_.set_deadline(Clock::now() + options_.head_timeout);
    boost::system::error_code ec;
    bhttp::read_header(stream_, buffer_, *parser_, ec);
    if (!ec) return true;
    if (ec == bhttp::error::header_limit) {
      write_all_raw("HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else if (ec != bhttp::error::end_of_stream && ec != asio::error::eof &&
               ec != asio::error::timed_out && ec != asio::error::connection_reset &&
               ec != bhttp::error::partial_message) {
      // A malformed head: tell the client once, then close.
      write_all_raw("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    return false;
  }

  bhttp::request_parser<bhttp::buffer_body>& parser() { return *parser_; }

  std::optional<std::size_t> read_body(char* buf, std::size_t n) {
    if (broken_) return std::nullopt;
    auto& p = *parser_;
    if (p.is_done() || n == 0) return std::size_t{0};
    if (!continue_sent_) {
      continue_sent_ = true;
      const auto& req = p.get();
      auto it = req.find(bhttp::field::expect);
      if (it != req.end() && iequals_ascii(trim_ascii(std::string_view(it->value().data(), it->value().size())), "100-continue")) {
        if (!write_all_raw("HTTP/1.1 100 Continue\r\n\r\n")) {
          broken_ = true;
          return std::nullopt;
        }
      }
    }
    body_started_ = true;
    for (;;) {
      if (p.is_done()) return std::size_t{0};
      p.get().body().data = buf;
      p.get().body().size = n;
      p.get().body().more = true;
      stream_.set_deadline(Clock::now() + options_.body_read_timeout);
      boost::system::error_code ec;
      bhttp::read_some(stream_, buffer_, p, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        broken_ = true;
        return std::nullopt;
      }
      const std::size_t got = n - p.get().body().size;
      if (got > 0) return got;
      // Only framing (a chunk header) was consumed: read on.
    }
  }

  // Reads and discards what is left of the body, so the connection can serve the next request.
  bool drain_body() {
    if (broken_) return false;
    if (parser_->is_done()) return true;
    std::size_t total = 0;
    char sink[16384];
    for (;;) {
      auto n = read_body(sink, sizeof sink);
      if (!n) return false;
      if (*n == 0) return true;
      total += *n;
      if (total > kDrainLimit) return false;
    }
  }

  bool write_all_raw(std::string_view data) {
    const int fd = socket_.native_handle();
    while (!data.empty()) {
      // Large buffers go in slices: one huge send() on a non-blocking socket is much slower.
      const std::size_t slice = std::min<std::size_t>(data.size(), kSendSlice);
      const ssize_t n = ::send(fd, data.data(), slice, MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!wait_ready(fd, POLLOUT, Clock::now() + options_.write_timeout)) return false;
        continue;
      }
      return false;
    }
    return true;
  }

  bool send_file(int file_fd, std::uint64_t size) {
    const int fd = socket_.native_handle();
    off_t offset = 0;
    std::uint64_t left = size;
    while (left > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, 1 << 20));
      const ssize_t n = ::sendfile(fd, file_fd, &offset, want);
      if (n > 0) {
        left -= static_cast<std::uint64_t>(n);
        continue;
      }
      if (n == 0) return false;  // the file shrank under us
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!wait_ready(fd, POLLOUT, Clock::now() + options_.write_timeout)) return false;
        continue;
      }
      return false;
    }
    return true;
  }

  // Called by the request's owner when it is done with it.
  void finish(Outcome outcome, bool keep_alive) {
    std::lock_guard<std::mutex> g(state_lock_);
    outcome_ = outcome;
    keep_alive_ = keep_alive;
    state_cv_.notify_all();
  }

  // Waits (on the connection thread) until the current request is done.
  std::pair<Outcome, bool> wait_done() {
    std::unique_lock<std::mutex> g(state_lock_);
    state_cv_.wait(g, [&] { return outcome_ != Outcome::pending; });
    auto r = std::make_pair(outcome_, keep_alive_);
    outcome_ = Outcome::pending;
    return r;
  }

  // The peer sent FIN, or the socket reports hang-up or an error; never blocks.
  bool peer_closed() {
    std::lock_guard<std::mutex> g(close_lock_);
    if (!socket_.is_open()) return true;
    pollfd p{socket_.native_handle(), POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  bool request_keep_alive() const { return parser_->get().keep_alive(); }
  std::optional<std::uint64_t> content_length() const {
    const auto n = parser_->content_length();
    if (!n) return std::nullopt;
    return *n;
  }
  bool broken() const { return broken_; }
  std::optional<PeerAddress> peer() {
    boost::system::error_code ec;
    const auto ep = socket_.remote_endpoint(ec);
    if (ec) return std::nullopt;
    return to_peer(ep);
  }

  const ServerOptions& options() const { return options_; }

 private:
  std::shared_ptr<asio::io_context> io_;  // outlives the socket, even after the server is gone
  tcp::socket socket_;
  TimedStream stream_;
  ServerOptions options_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  bool body_started_ = false;
  bool continue_sent_ = false;
  bool broken_ = false;
  std::mutex close_lock_;
  std::mutex state_lock_;
  std::condition_variable state_cv_;
  Outcome outcome_ = Outcome::pending;
  bool keep_alive_ = false;
};

// ---------------------------------------------------------------------------------------------
// Body reader and raw writer over a connection.

namespace {

class ConnectionBodyReader final : public BodyReader {
 public:
  explicit ConnectionBodyReader(std::shared_ptr<Connection> c) : conn_(std::move(c)) {}
  std::optional<std::size_t> read(char* buf, std::size_t n) override {
    return conn_->read_body(buf, n);
  }
  std::optional<std::uint64_t> announced_length() const override { return conn_->content_length(); }

 private:
  std::shared_ptr<Connection> conn_;
};

class ConnectionRawWriter final : public RawWriter {
 public:
  explicit ConnectionRawWriter(std::shared_ptr<Connection> c) : conn_(std::move(c)) {}
  ~ConnectionRawWriter() override {
    if (ok_) flush();
    conn_->close();
    conn_->finish(Connection::Outcome::raw, false);
  }
  bool write(std::string_view bytes) override {
    if (!ok_) return false;
    if (buf_.size() + bytes.size() < kRawBufferFlushAt) {
      buf_.append(bytes);
      return true;
    }
    // A large write goes out at once, after what is buffered, without another copy.
    if (!flush()) return false;
    ok_ = conn_->write_all_raw(bytes);
    return ok_;
  }
  bool flush() override {
    if (!ok_) return false;
    if (!buf_.empty()) {
      ok_ = conn_->write_all_raw(buf_);
      buf_.clear();
    }
    return ok_;
  }

 private:
  std::shared_ptr<Connection> conn_;
  std::string buf_;
  bool ok_ = true;
};

std::string http_date() {
  char out[64];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::strftime(out, sizeof out, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return out;
}

}  // namespace

struct Response::FileHandle {
  int fd = -1;
  ~FileHandle() {
    if (fd >= 0) ::close(fd);
  }
};

Response Response::bytes(std::uint16_t status, std::string body) {
  Response r(status);
  r.body_ = std::move(body);
  return r;
}

Result<Response> Response::file(std::uint16_t status, const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(errno_text(errno));
  auto handle = std::make_shared<FileHandle>();
  handle->fd = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return err(errno_text(EISDIR));
  Response r(status);
  r.fd_ = std::move(handle);
  r.file_size_ = static_cast<std::uint64_t>(st.st_size);
  return r;
}

std::uint64_t Response::body_size() const { return fd_ ? file_size_ : body_.size(); }

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    const bool tchar = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                       std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!tchar) return false;
  }
  return true;
}

bool valid_header_value(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u == '\t') continue;
    if (u < 0x20 || u > 0x7E) return false;
  }
  return true;
}

bool Response::add_header(std::string_view name, std::string_view value) {
  if (!valid_header_name(name) || !valid_header_value(value)) return false;
  headers_.push_back({std::string(name), std::string(value)});
  return true;
}

std::string_view standard_reason(std::uint16_t status) {
  const auto r = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (r.empty() || r == "<unknown-status>") return "Unknown";
  return std::string_view(r.data(), r.size());
}

std::optional<std::string> read_body_up_to(BodyReader& reader, std::size_t limit) {
  constexpr std::size_t kStep = 64 * 1024;
  std::string out;
  // Read straight into the result, sized once when the request announced its length.
  if (auto announced = reader.announced_length()) {
    if (*announced > limit) return std::nullopt;
    out.reserve(static_cast<std::size_t>(*announced) + 1);
  }
  // One byte past the limit is enough to tell that a body is too long.
  const std::size_t cap = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
  std::size_t used = 0;
  for (;;) {
    const std::size_t room = std::min(kStep, cap - used);
    if (room == 0) return std::nullopt;
    if (out.size() < used + room) out.resize(used + room);
    const auto n = reader.read(out.data() + used, room);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    used += *n;
    if (used > limit) return std::nullopt;
  }
  out.resize(used);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Request

Request::Request(std::shared_ptr<Connection> conn, std::optional<PeerAddress> peer,
                 std::string method, std::string target, HeaderList headers, bool head_method)
    : conn_(std::move(conn)),
      peer_(std::move(peer)),
      method_(std::move(method)),
      target_(std::move(target)),
      headers_(std::move(headers)),
      head_method_(head_method) {}

Request::~Request() {
  if (!answered_) respond(Response::bytes(500, ""));
}

BodyReader& Request::body() {
  if (!body_reader_) body_reader_ = std::make_unique<ConnectionBodyReader>(conn_);
  return *body_reader_;
}

bool Request::respond(Response response) {
  if (answered_) return false;
  answered_ = true;
  const std::uint16_t status = response.status();
  const bool no_body_status = (status >= 100 && status < 200) || status == 204 || status == 304;
  bool keep_alive = conn_->request_keep_alive() && !conn_->broken();
  // What is left of the request body must be read before the next request can be parsed.
  if (keep_alive && !conn_->drain_body()) keep_alive = false;

  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(standard_reason(status)) + "\r\n";
  for (const auto& h : response.headers()) {
    head += h.name;
    head += ": ";
    head += h.value;
    head += "\r\n";
  }
  head += "Date: " + http_date() + "\r\n";
  if (!no_body_status) head += "Content-Length: " + std::to_string(response.body_size()) + "\r\n";
  if (!keep_alive) head += "Connection: close\r\n";
  head += "\r\n";

  bool ok;
  const bool send_body = !head_method_ && !no_body_status;
  if (send_body && !response.has_file()) {
    head += response.body();
    ok = conn_->write_all_raw(head);
  } else {
    ok = conn_->write_all_raw(head);
    if (ok && send_body) ok = conn_->send_file(response.file_handle()->fd, response.body_size());
  }
  if (!ok) keep_alive = false;
  if (!keep_alive) conn_->close();
  conn_->finish(Connection::Outcome::responded, keep_alive);
  return ok;
}

bool Request::peer_closed() const { return conn_->peer_closed(); }

std::unique_ptr<RawWriter> Request::into_raw_writer() {
  if (answered_) return nullptr;
  answered_ = true;
  return std::make_unique<ConnectionRawWriter>(conn_);
}

// ---------------------------------------------------------------------------------------------
// Server

struct Server::Impl {
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
  tcp::acceptor acceptor{*io};
  ServerOptions options;
  std::string ip;
  std::uint16_t port = 0;

  struct Queue {
    std::mutex lock;
    std::condition_variable cv;
    std::deque<std::unique_ptr<Request>> items;
    bool shut = false;
    std::atomic<std::size_t> connections{0};
  };
  std::shared_ptr<Queue> queue = std::make_shared<Queue>();
  std::atomic<bool> stop{false};
  int wake_fd = -1;  // eventfd that ends the accept thread's poll at once on shutdown
  std::unique_ptr<JoinableThread> accept_thread;
  ~Impl() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void accept_loop();
  static void serve_connection(std::shared_ptr<Connection> conn, std::shared_ptr<Queue> queue);
};

void Server::Impl::serve_connection(std::shared_ptr<Connection> conn, std::shared_ptr<Queue> queue) {
  for (;;) {
    if (!conn->read_head()) break;
    auto& msg = conn->parser().get();
    HeaderList headers;
    for (const auto& f : msg) {
      headers.push_back({std::string(f.name_string()), std::string(f.value())});
    }
    std::string method(msg.method_string());
    const bool is_head = msg.method() == bhttp::verb::head;
    auto req = std::make_unique<Request>(conn, conn->peer(), method, std::string(msg.target()),
                                         std::move(headers), is_head);
    {
      std::lock_guard<std::mutex> g(queue->lock);
      if (queue->shut) {
        req->into_raw_writer();  // closes the connection without an answer
        break;
      }
      queue->items.push_back(std::move(req));
    }
    queue->cv.notify_one();
    const auto [outcome, keep_alive] = conn->wait_done();
    if (outcome != Connection::Outcome::responded || !keep_alive) break;
  }
  conn->close();
  queue->connections--;
}

void Server::Impl::accept_loop() {
  const int lfd = acceptor.native_handle();
  while (!stop.load()) {
    pollfd p[2] = {{lfd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const int rc = ::poll(p, 2, 1000);
    if (rc <= 0 || !(p[0].revents & POLLIN)) continue;
    boost::system::error_code ec;
    tcp::socket socket(*io);
    acceptor.accept(socket, ec);
    if (ec) {
      if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
      // EMFILE, ENFILE, ENOBUFS, ECONNABORTED and friends pass: back off and keep listening.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (queue->connections.load() >= options.max_connections) {
      socket.close(ec);
      continue;
    }
    queue->connections++;
    auto conn = std::make_shared<Connection>(io, std::move(socket), options);
    auto q = queue;
    if (!spawn_detached(kConnectionStack, [conn, q] { serve_connection(conn, q); })) {
      queue->connections--;
      conn->close();
    }
  }
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { shutdown(); }

Result<std::shared_ptr<Server>> Server::bind(const std::string& ip, std::uint16_t port,
                                             ServerOptions options) {
  // A client that goes away mid-answer must never end the process.
  static const bool sigpipe_ignored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)sigpipe_ignored;

  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(ip, ec);
  if (ec) return err("invalid address " + ip);
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  const tcp::endpoint ep(addr, port);
  impl->acceptor.open(ep.protocol(), ec);
  if (ec) return err(error_text(ec));
  impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (addr.is_v6()) impl->acceptor.set_option(asio::ip::v6_only(true), ec);
  impl->acceptor.bind(ep, ec);
  if (ec) return err(error_text(ec));
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return err(error_text(ec));
  impl->acceptor.non_blocking(true, ec);
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) return err(errno_text(errno));
  impl->ip = ip;
  impl->port = impl->acceptor.local_endpoint(ec).port();
  Impl* raw = impl.get();
  impl->accept_thread = JoinableThread::start(kAcceptStack, [raw] { raw->accept_loop(); });
  if (!impl->accept_thread) return err("could not start the accept thread");
  return std::shared_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::port() const { return impl_->port; }
const std::string& Server::ip() const { return impl_->ip; }

void Server::shutdown() {
  if (impl_->stop.exchange(true)) return;
  const std::uint64_t one = 1;
  (void)!::write(impl_->wake_fd, &one, sizeof one);
  if (impl_->accept_thread) impl_->accept_thread->join();
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
  std::deque<std::unique_ptr<Request>> dropped;
  {
    std::lock_guard<std::mutex> g(impl_->queue->lock);
    impl_->queue->shut = true;
    dropped.swap(impl_->queue->items);
  }
  impl_->queue->cv.notify_all();
  for (auto& r : dropped) r->into_raw_writer();
}

Result<std::unique_ptr<Request>> Server::recv() {
  auto& q = *impl_->queue;
  std::unique_lock<std::mutex> g(q.lock);
  q.cv.wait(g, [&] { return q.shut || !q.items.empty(); });
  if (q.shut) return err("server shut down");
  auto r = std::move(q.items.front());
  q.items.pop_front();
  return r;
}

Result<std::unique_ptr<Request>> Server::recv_timeout(std::chrono::milliseconds timeout) {
  auto& q = *impl_->queue;
  std::unique_lock<std::mutex> g(q.lock);
  q.cv.wait_for(g, timeout, [&] { return q.shut || !q.items.empty(); });
  if (q.shut) return err("server shut down");
  if (q.items.empty()) return std::unique_ptr<Request>();
  auto r = std::move(q.items.front());
  q.items.pop_front();
  return r;
}

}  // namespace base::http
