#include "base/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/v6_only.hpp>
#include <csignal>
#include <cstring>
#include <fmt/format.h>

#include "base/fs/atomic_file.h"
#include "base/http/headers.h"
#include "base/http/server_core.h"
#include "base/text/strings.h"

namespace base::http {


namespace {

constexpr std::size_t kIoStack = 256 * 1024;
constexpr int kSocketBuffer = 4 * 1024 * 1024;
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);
constexpr auto kGivingWayRetry = std::chrono::milliseconds(2);
// Newcomers held at the cap at once (each holds a descriptor).
constexpr std::size_t kMostHeld = 2;
constexpr auto kCapNoticeEvery = std::chrono::minutes(1);
std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return errno_text(ec.value());
  }
  return ec.message();
}

std::optional<PeerAddress> to_peer(const tcp::endpoint& ep) {
  PeerAddress p;
  const auto addr = ep.address();
  p.port = ep.port();
  if (addr.is_v4()) {
    const auto b = addr.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), p.bytes.begin());
  } else {
    const auto b = addr.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), p.bytes.begin());
    p.v6 = true;
  }
  p.ip = addr.to_string();
  return p;
}

// The peer as accept4(2) gave it.
std::optional<PeerAddress> peer_of(const sockaddr_storage& sa, socklen_t len) {
  if (sa.ss_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    return to_peer(tcp::endpoint(asio::ip::address_v4(ntohl(in.sin_addr.s_addr)), ntohs(in.sin_port)));
  }
  if (sa.ss_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), in6.sin6_addr.s6_addr, b.size());
    return to_peer(tcp::endpoint(asio::ip::address_v6(b, in6.sin6_scope_id), ntohs(in6.sin6_port)));
  }
  return std::nullopt;
}

// A copy to walk while closing, which takes connections out of the thread's list.
std::vector<std::shared_ptr<Connection>> live_connections(const IoThread& io) {
  std::vector<std::shared_ptr<Connection>> out;
  out.reserve(io.live.size());
  for (const auto& [raw, conn] : io.live) out.push_back(conn);
  return out;
}

void run_io(IoThread* io) {
  for (;;) {
    try {
      io->ctx.run();
      return;
    } catch (...) {
      // Connection handlers catch their own failures; anything else must not end the thread.
    }
  }
}

class ConnectionBodyReader final : public BodyReader {
 public:
  ConnectionBodyReader(std::shared_ptr<ServerCore> core, std::shared_ptr<Connection> conn,
                       std::optional<std::uint64_t> announced)
      : core_(std::move(core)), conn_(std::move(conn)), announced_(announced) {}

  std::optional<std::size_t> read(char* buf, std::size_t n) override {
    if (failed_) return std::nullopt;
    if (n == 0) return std::size_t{0};
    // The announced length is exact: at its end there is nothing to ask the connection for.
    if (announced_ && consumed_ == *announced_) return std::size_t{0};
    if (!announced_ && ended_) return std::size_t{0};
    auto done = std::make_shared<Completion>();
    conn_->read_body(buf, n, limit_, done);
    const auto [ok, got] = done->wait();
    if (!ok) {
      failed_ = true;
      over_limit_ = done->over_limit();
      return std::nullopt;
    }
    consumed_ += got;
    if (got == 0) ended_ = true;
    return got;
  }
  std::optional<std::uint64_t> announced_length() const override { return announced_; }
  void limit(std::uint64_t n) override { limit_ = n; }
  bool over_limit() const override { return over_limit_; }

 private:
  std::shared_ptr<ServerCore> core_;
  std::shared_ptr<Connection> conn_;
  std::optional<std::uint64_t> announced_;
  std::uint64_t consumed_ = 0;
  std::uint64_t limit_ = UINT64_MAX;
  bool ended_ = false;
  bool failed_ = false;
  bool over_limit_ = false;
};

// A body that arrived with its head, read from memory.
class ArrivedBodyReader final : public BodyReader {
 public:
  explicit ArrivedBodyReader(std::string body) : body_(std::move(body)) {}
  std::optional<std::size_t> read(char* buf, std::size_t n) override {
    n = std::min(n, body_.size() - used_);
    if (n > 0) std::memcpy(buf, body_.data() + used_, n);
    used_ += n;
    return n;
  }
  std::optional<std::uint64_t> announced_length() const override { return body_.size(); }

 private:
  std::string body_;
  std::size_t used_ = 0;
};

}  // namespace

bool PeerAddress::loopback() const {
  const auto& b = bytes;
  if (!v6) return b[0] == 127;
  bool zero10 = true;
  for (int i = 0; i < 10; ++i) zero10 = zero10 && b[i] == 0;
  if (zero10 && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 1) return true;
  return zero10 && b[10] == 0xFF && b[11] == 0xFF && b[12] == 127;
}

// ---------------------------------------------------------------------------------------------
// Response

Response::FileHandle::~FileHandle() {
  if (fd >= 0) ::close(fd);
}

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

bool relayable_header_value(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7F) return false;
  }
  return true;
}

bool Response::add_header(std::string_view name, std::string_view value) {
  if (!header_passes({HeaderValues::ascii}, name, value)) return false;
  headers_.push_back({std::string(name), std::string(value)});
  return true;
}

// ---------------------------------------------------------------------------------------------
// Request

Request::Request(std::shared_ptr<ServerCore> core, std::shared_ptr<Connection> conn, std::optional<PeerAddress> peer,
                 std::string method, std::string target, HeaderList headers, bool head_method, bool http10,
                 bool keep_alive, std::optional<std::uint64_t> announced)
    : core_(std::move(core)),
      conn_(std::move(conn)),
      peer_(std::move(peer)),
      method_(std::move(method)),
      target_(std::move(target)),
      headers_(std::move(headers)),
      head_method_(head_method),
      http10_(http10),
      keep_alive_(keep_alive),
      announced_(announced) {}

Request::~Request() {
  // Nobody answered: 500, unless the client has gone (nothing is written to a connection it left).
  if (!answered_) {
    answered_ = true;
    conn_->respond(Response::bytes(500, ""), head_method_, nullptr, true);
  }
  // Nobody asked for the next request: it goes to recv().
  if (follow_) conn_->abandon(follow_);
}

BodyReader& Request::body() {
  if (!body_reader_) body_reader_ = std::make_unique<ConnectionBodyReader>(core_, conn_, announced_);
  return *body_reader_;
}

bool Request::respond(Response response) {
  if (answered_) return false;
  answered_ = true;
  // A client that closes after this request sends no next one: nothing to wait for.
  if (hold_ && keep_alive_) follow_ = std::make_shared<FollowUp>();
  return conn_->respond(std::move(response), head_method_, follow_);
}

std::unique_ptr<Request> Request::next_request(std::chrono::milliseconds wait) {
  if (!follow_) return nullptr;
  auto follow = std::move(follow_);
  follow_.reset();
  auto head = Connection::next_head(follow, wait);
  if (!head) return nullptr;
  return core_->make_request(conn_, std::move(*head));
}

std::unique_ptr<StreamWriter> Request::start_stream(std::uint16_t status, std::string_view reason,
                                                    const HeaderList& headers, bool has_body) {
  if (answered_) return nullptr;
  answered_ = true;
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, reason);
  for (const auto& h : headers) {
    if (!header_passes({HeaderValues::relayable}, h.name, h.value)) continue;
    head.append(h.name).append(": ").append(h.value).append("\r\n");
  }
  const bool chunked = has_body && !http10_;
  if (!has_body) {
    head += "Content-Length: 0\r\n";
  } else if (chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  }
  head += "\r\n";
  return conn_->start_stream(core_, std::move(head), chunked, has_body);
}

bool Request::peer_closed() const { return conn_->peer_gone(); }

void Request::on_peer_closed(std::function<void()> done) { conn_->on_peer_closed(std::move(done)); }

std::unique_ptr<RawWriter> Request::into_raw_writer() {
  if (answered_) return nullptr;
  answered_ = true;
  return conn_->raw_writer(core_);
}

// ---------------------------------------------------------------------------------------------
// ServerCore

ServerCore::~ServerCore() {
  shutdown();
  drop_held();  // its thread has ended
}

void ServerCore::start_accept() {
  try {
    acceptor->async_wait(tcp::acceptor::wait_read, [this](const boost::system::error_code& ec) { on_accept(ec); });
  } catch (...) {
    retry_accept(kAcceptRetry);
  }
}

void ServerCore::retry_accept(std::chrono::milliseconds after) {
  // No descriptor or memory for the next socket right now: try again in a moment.
  accept_retry->expires_after(after);
  accept_retry->async_wait([this](const boost::system::error_code& e) {
    if (!e && acceptor && acceptor->is_open()) start_accept();
  });
}

// Takes the next waiting connection, with its peer's address and closed on exec from the start,
// and gives it to the next I/O thread; then, after what else waits on this thread, the next.
void ServerCore::on_accept(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted || !acceptor || !acceptor->is_open()) return;
  if (ec) return retry_accept(kAcceptRetry);
  // Connections on their way out still hold their descriptors: newcomers wait for them in the
  // system's queue, unaccepted, rather than run the descriptors out.
  if (!room_to_accept()) return retry_accept(kGivingWayRetry);
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  // A program the process starts (a web engine's helpers, an opener) must not keep the connection.
  const int fd =
      ::accept4(acceptor->native_handle(), reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return start_accept();  // none waits: the loop says when one does
    if (errno != EINTR && errno != ECONNABORTED) return retry_accept(kAcceptRetry);  // EMFILE, ENFILE, ENOBUFS and friends
  } else {
    try {
      std::optional<PeerAddress> peer = peer_of(sa, len);
      std::optional<PeerAddress> local;
      if (!gate_admits(fd, peer, local)) {
        ::close(fd);
      } else if (auto conn = take_socket(fd, sa.ss_family, std::move(peer), std::move(local))) {
        switch (admit(conn->seat(), true)) {
          case Admission::admitted:
            conn->begin();
            break;
          case Admission::refused:
            break;  // closed as it goes
          case Admission::later:
            hold(std::move(conn));
            break;
        }
      }
    } catch (...) {
      // A failure around one accepted socket must not stop the listener.
    }
  }
  asio::post(io[0]->ctx, [this] { on_accept({}); });
}

std::shared_ptr<Connection> ServerCore::take_socket(int fd, int family, std::optional<PeerAddress> peer,
                                                    std::optional<PeerAddress> local) {
  IoThread& target = *io[next_io++ % io.size()];
  tcp::socket socket(target.ctx);
  boost::system::error_code aec;
  socket.assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, aec);
  if (aec) {
    ::close(fd);
    return nullptr;
  }
  auto seat = std::make_shared<Seat>(*this, target, std::move(peer));
  seat->key = PeerKey::of_address(seat->peer);
  if (options.gate && seat->peer && seat->peer->loopback() && local) {
    // Who the user at the other end is costs a question to the system: asked at once only when
    // the cap is near, else once it is reached.
    if (!crowded.load(std::memory_order_relaxed)) {
      seat->local = std::move(local);
    } else if (const auto user = ask_user(*options.gate, *local, *seat->peer)) {
      seat->key = PeerKey::of_user(*user);
    }
  }
  auto conn = std::make_shared<Connection>(*this, target, std::move(socket), std::move(seat));
  conn->seat().conn = conn;
  return conn;
}

void ServerCore::hold(std::shared_ptr<Connection> conn) {
  if (held.size() >= kMostHeld) {
    const std::size_t own = peer_holds(conn->seat());
    auto most = held.end();
    std::size_t most_holds = own;
    for (auto it = held.begin(); it != held.end(); ++it) {
      const std::size_t n = peer_holds(it->conn->seat());
      if (n > most_holds) most = it, most_holds = n;
    }
    if (most == held.end()) return;  // refused: closed as it goes
    held.erase(most);
  }
  // An answer that still moves now may stall a moment later, and then takes the stall time to
  // give way.
  held.push_back({std::move(conn), options.clock->now() + 2 * options.answer_stall});
  if (held.size() == 1) judge_held();
}

void ServerCore::judge_held() {
  held_timer->expires_after(kAcceptRetry);
  held_timer->async_wait([this](const boost::system::error_code& e) {
    if (e || !acceptor || !acceptor->is_open()) return drop_held();
    const auto now = options.clock->now();
    for (auto it = held.begin(); it != held.end();) {
      Admission verdict = Admission::refused;
      try {
        verdict = admit(it->conn->seat(), now < it->until);
      } catch (...) {
      }
      if (verdict == Admission::later) {
        ++it;
        continue;
      }
      if (verdict == Admission::admitted) it->conn->begin();
      it = held.erase(it);
    }
    if (!held.empty()) judge_held();
  });
}

void ServerCore::drop_held() { held.clear(); }

bool ServerCore::gate_admits(int fd, const std::optional<PeerAddress>& peer, std::optional<PeerAddress>& local) {
  if (!options.gate) return true;
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  local = listening_on ? listening_on
          : ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0 ? peer_of(sa, len)
                                                                           : std::nullopt;
  if (!local || !peer) {
    tell({0xFE}, fmt::format("http {}:{}: a connection whose addresses cannot be read \u2014 closed", ip, port));
    return false;
  }
  try {
    return options.gate->admit(*local, *peer);
  } catch (...) {
    return false;
  }
}

void ServerCore::tell(const std::array<std::uint8_t, 16>& key, const std::string& notice) {
  if (!options.log) return;
  std::lock_guard<std::mutex> g(tell_mu);
  const auto now = options.clock->now();
  auto told = last_told.find(key);
  if (told != last_told.end() && now - told->second < kCapNoticeEvery) return;
  if (told == last_told.end()) {
    // Addresses told of more than a minute ago need no entry: the table holds only the last
    // minute's, however many addresses come and go.
    std::erase_if(last_told, [&](const auto& entry) { return now - entry.second >= kCapNoticeEvery; });
  }
  last_told[key] = now;
  options.log(notice);
}

std::unique_ptr<Request> ServerCore::make_request(const std::shared_ptr<Connection>& conn, wire::ParsedHead&& head) {
  auto self = weak_from_this().lock();
  if (!self) return nullptr;
  std::optional<std::uint64_t> announced;
  if (head.framing == wire::Framing::length) announced = head.length;
  if (head.framing == wire::Framing::none) announced = 0;
  std::unique_ptr<Request> request(new Request(std::move(self), conn, conn->peer_, std::move(head.method),
                                              std::move(head.target), std::move(head.headers), head.head_method,
                                              head.http10, head.keep_alive, announced));
  if (head.body) request->body_reader_ = std::make_unique<ArrivedBodyReader>(std::move(*head.body));
  return request;
}

bool ServerCore::hand_out(const std::shared_ptr<Connection>& conn, wire::ParsedHead&& head) {
  {
    std::lock_guard<std::mutex> g(queue_mu);
    if (closed) return false;
    // Made and queued under the lock, so close() drops it on its own thread: the last hold on
    // the core is never let go on an I/O thread.
    auto request = make_request(conn, std::move(head));
    if (!request) return false;
    queue.push_back(std::move(request));
  }
  queue_cv.notify_one();
  return true;
}

void ServerCore::close() {
  std::deque<std::unique_ptr<Request>> dropped;
  {
    std::lock_guard<std::mutex> g(queue_mu);
    if (closed) return;
    closed = true;
    closed_flag = true;
    dropped.swap(queue);
  }
  queue_cv.notify_all();
  // The listening socket closes on its own thread; the address is free when this returns.
  auto closed_listener = std::make_shared<Completion>();
  const bool posted = threads_started && post(*io[0], [this, closed_listener] {
    boost::system::error_code ec;
    if (acceptor) acceptor->close(ec);
    if (accept_retry) accept_retry->cancel();
    closed_listener->complete(true);
  });
  if (posted) {
    closed_listener->wait();
  } else if (acceptor) {
    boost::system::error_code ec;
    acceptor->close(ec);
  }
  for (auto& t : io) {
    post(*t, [t = t.get()] {
      for (auto& c : live_connections(*t)) c->close_if_idle();
    });
  }
  // Requests nobody took: their connections end without an answer.
  for (auto& r : dropped) r->into_raw_writer();
}

void ServerCore::shutdown() {
  close();
  {
    std::lock_guard<std::mutex> g(run_mu);
    if (stopped) return;
    stopped = true;
  }
  for (auto& t : io) {
    asio::post(t->ctx, [t = t.get()] {
      t->stopping = true;
      for (auto& c : live_connections(*t)) c->close();
      t->sweep.cancel();
    });
    t->work.reset();
  }
  for (auto& t : io) {
    if (t->thread) t->thread->join();
  }
}

// ---------------------------------------------------------------------------------------------
// Server

Server::Server(std::shared_ptr<ServerCore> core) : core_(std::move(core)) {}

Server::~Server() { core_->close(); }

Result<std::shared_ptr<Server>> Server::bind(const std::string& ip, std::uint16_t port, ServerOptions options) {
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(ip, ec);
  if (ec) return err("invalid address " + ip);
  auto core = std::make_shared<ServerCore>();
  core->options = options;
  core->admission = options.admission ? options.admission : ConnectionAdmission::process();
  if (!core->options.clock) core->options.clock = base::real_clock();
  const std::size_t threads = options.io_threads == 0 ? 1 : options.io_threads;
  for (std::size_t i = 0; i < threads; ++i) {
    auto t = std::make_unique<IoThread>();
    t->clock = core->options.clock;
    t->polled = t->clock != base::real_clock();
    t->work.emplace(t->ctx.get_executor());
    // Asio makes a context's event queue (descriptors) on first use: here, not when descriptors
    // may have run out.
    asio::steady_timer warm(t->ctx);
    core->io.push_back(std::move(t));
  }
  core->acceptor = std::make_unique<tcp::acceptor>(core->io[0]->ctx);
  core->accept_retry = std::make_unique<asio::steady_timer>(core->io[0]->ctx);
  core->held_timer = std::make_unique<asio::steady_timer>(core->io[0]->ctx);
  auto& acceptor = *core->acceptor;
  const tcp::endpoint ep(addr, port);
  acceptor.open(ep.protocol(), ec);
  if (ec) return err(error_text(ec));
  // Programs the process starts must not inherit the listening socket: one that outlives the
  // process would keep the port, and the next start could not bind it.
  ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (addr.is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  // Set once here, where every accepted connection inherits them: no delay for small answers,
  // roomy kernel buffers so that a large body or part moves in a few system calls.
  acceptor.set_option(tcp::no_delay(true), ec);
  acceptor.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ec);
  acceptor.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ec);
  ec.clear();
  acceptor.bind(ep, ec);
  if (ec) return err(error_text(ec));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return err(error_text(ec));
  // Connections are taken until none waits: accept4(2) must say so rather than block.
  acceptor.non_blocking(true, ec);
  if (ec) return err(error_text(ec));
  core->ip = ip;
  const auto bound = acceptor.local_endpoint(ec);
  core->port = bound.port();
  // Every connection accepted on an address (not a wildcard) has that address and port as its own
  // end: no need to ask the system for each.
  if (!ec && !addr.is_unspecified()) core->listening_on = to_peer(bound);
  core->start_accept();
  for (std::size_t i = 0; i < core->io.size(); ++i) {
    IoThread* t = core->io[i].get();
    t->thread = JoinableThread::start(kIoStack, [t] { run_io(t); });
    if (!t->thread) {
      core->shutdown();
      return err("could not start the server's I/O threads");
    }
    core->threads_started = true;
  }
  return std::shared_ptr<Server>(new Server(std::move(core)));
}

std::uint16_t Server::port() const { return core_->port; }
std::size_t Server::connection_cap() const {
  return std::min(core_->options.max_connections, core_->admission->cap());
}
const std::string& Server::ip() const { return core_->ip; }

void Server::close() { core_->close(); }
void Server::shutdown() { core_->shutdown(); }

Status Server::serve_socket(int fd) {
  IoThread& target = *core_->io[core_->next_served.fetch_add(1) % core_->io.size()];
  tcp::socket socket(target.ctx);
  boost::system::error_code ec;
  socket.assign(tcp::v4(), fd, ec);
  if (ec) return err(error_text(ec));
  auto conn = std::make_shared<Connection>(*core_, target, std::move(socket),
                                           std::make_shared<Seat>(*core_, target, std::nullopt));
  conn->seat().conn = conn;
  if (core_->admit(conn->seat(), false) != ServerCore::Admission::admitted) return err("connection cap reached");
  if (!core_->post(target, [conn] { conn->start(); })) return err("server shut down");
  return ok_status();
}

Result<std::unique_ptr<Request>> Server::recv() {
  auto& q = *core_;
  std::unique_lock<std::mutex> g(q.queue_mu);
  while (!q.closed && q.queue.empty()) q.queue_cv.wait(g);
  if (q.closed) return err("server shut down");
  auto r = std::move(q.queue.front());
  q.queue.pop_front();
  return r;
}

Result<std::unique_ptr<Request>> Server::recv_timeout(std::chrono::milliseconds timeout) {
  auto& q = *core_;
  std::unique_lock<std::mutex> g(q.queue_mu);
  q.queue_cv.wait_for(g, timeout, [&] { return q.closed || !q.queue.empty(); });
  if (q.closed) return err("server shut down");
  if (q.queue.empty()) return std::unique_ptr<Request>();
  auto r = std::move(q.queue.front());
  q.queue.pop_front();
  return r;
}

}  // namespace base::http
