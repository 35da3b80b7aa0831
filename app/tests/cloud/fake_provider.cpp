/*
 * Plays the cloud providers on the loopback address. FakeProvider serves plain HTTP through a
 * replaceable handler, with one worker thread per request; TlsFakeProvider drives OpenSSL itself
 * and either gives one fixed answer or stalls, using certificates from TestPki. Both accept on a
 * background thread and record requests under a mutex, so a test can read them while serving goes
 * on. Their destructors end and join the threads before members go away.
 */
#include "app/tests/cloud/fake_provider.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "base/proc/process.h"
#include "base/text/strings.h"

namespace cloudtest {

std::optional<std::string> Seen::header(std::string_view name) const {
  for (const auto& h : headers)
    if (base::iequals_ascii(h.name, name)) return h.value;
  return std::nullopt;
}

// Lets a test tell a header sent once from one sent twice, which header() cannot show.
int Seen::count(std::string_view name) const {
  int n = 0;
  for (const auto& h : headers) n += base::iequals_ascii(h.name, name) ? 1 : 0;
  return n;
}

FakeProvider::FakeProvider() {
  // Port 0 lets the system pick a free port, which url() reads back.
  server_ = *base::http::Server::bind("127.0.0.1", 0);
  handler_ = [](const Seen&, base::http::RawWriter& w) {
    w.write(http_answer(200, "OK", {{"Content-Type", "application/json"}}, "{\"ok\":true}"));
  };
  // Started last, because serve() uses the server and the handler at once.
  loop_ = std::thread([this] { serve(); });
}

FakeProvider::~FakeProvider() {
  // The shutdown makes recv() come back empty and ends serve(). Only after that join is `workers_`
  // final and can be walked without the lock. A handler that never returns blocks here.
  server_->shutdown();
  loop_.join();
  for (auto& t : workers_) t.join();
}

std::string FakeProvider::url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

void FakeProvider::set_handler(Handler h, bool read_body) {
  // Both values change under one lock and serve() copies them under the same lock, so no request
  // gets the new handler with the old body setting.
  std::lock_guard<std::mutex> g(mu_);
  handler_ = std::move(h);
  read_body_ = read_body;
}

std::vector<Seen> FakeProvider::seen() const {
  std::lock_guard<std::mutex> g(mu_);
  return seen_;
}

bool FakeProvider::wait_for_requests(std::size_t n) {
  std::unique_lock<std::mutex> g(mu_);
  // Counts requests as they are recorded, which is before their handler runs, so this returns even
  // when the handler stalls.
  return cv_.wait_for(g, std::chrono::seconds(10), [&] { return seen_.size() >= n; });
}

void FakeProvider::serve() {
  for (;;) {
    auto next = server_->recv();
    if (!next) return;
    // Shared with the worker, which uses the request after this turn of the loop has ended.
    std::shared_ptr<base::http::Request> req(std::move(*next));
    Handler handler;
    bool read_body;
    {
      std::lock_guard<std::mutex> g(mu_);
      handler = handler_;
      read_body = read_body_;
    }
    std::lock_guard<std::mutex> g(mu_);
    workers_.emplace_back([this, req, handler, read_body] {
      Seen s{req->method(), req->target(), req->headers(), {}};
      // Reads up to 64 MiB. With `read_body` false the body stays on the socket and `s.body` stays
      // empty.
      if (read_body) s.body = base::http::read_body_up_to(req->body(), 64u << 20).value_or("<unreadable>");
      {
        std::lock_guard<std::mutex> g2(mu_);
        // Recorded before the answer is written, so a test that has its answer also finds the
        // request in seen().
        seen_.push_back(s);
      }
      cv_.notify_all();
      auto writer = req->into_raw_writer();
      handler(s, *writer);
      writer->flush();
    });
  }
}

std::optional<TestPki> TestPki::make(const std::filesystem::path& dir) {
  TestPki p{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  const auto ca_key = (dir / "ca.key").string();
  const auto csr = (dir / "server.csr").string();
  const auto ext = (dir / "server.ext").string();
  std::ofstream(ext) << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                        "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n";
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", ca_key, "-out", p.ca_pem.string(), "-days", "2", "-subj", "/CN=Relay Test CA",
       "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       p.server_key.string(), "-out", csr, "-subj", "/CN=127.0.0.1"},
      {"openssl", "x509", "-req", "-in", csr, "-CA", p.ca_pem.string(), "-CAkey", ca_key, "-CAcreateserial",
       "-out", p.server_pem.string(), "-days", "2", "-extfile", ext},
  };
  // The order matters: the last command signs the server's request with the authority made by the
  // first.
  for (const auto& argv : steps) {
    auto r = base::run_and_wait(argv);
    if (!r || r->status != 0) return std::nullopt;
  }
  return p;
}

TlsFakeProvider::TlsFakeProvider(const TestPki& pki, std::string answer, bool stall)
    : answer_(std::move(answer)), stall_(stall) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, pki.server_pem.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, pki.server_key.c_str(), SSL_FILETYPE_PEM) != 1) {
    if (ctx) SSL_CTX_free(ctx);
    return;
  }
  // Stored before the socket steps, so the destructor frees it even if one of them fails.
  ctx_ = ctx;
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The address has port 0, so the system picks one and getsockname writes it back into `a`.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  port_ = ntohs(a.sin_port);
  loop_ = std::thread([this] { serve(); });
}

TlsFakeProvider::~TlsFakeProvider() {
  stop_ = true;
  // The loop is joined before any descriptor is closed, so serve() cannot poll or accept on a
  // closed one.
  if (loop_.joinable()) loop_.join();
  for (int fd : held_) ::close(fd);
  if (fd_ >= 0) ::close(fd_);
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string TlsFakeProvider::url() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> TlsFakeProvider::heads() const {
  std::lock_guard<std::mutex> g(mu_);
  return heads_;
}

void TlsFakeProvider::serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // Wakes at least every 50 ms to look at `stop_`, which bounds the destructor's wait when no
    // one connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    if (stall_) {
      // Kept open and unread, so the client sees a connection but no handshake.
      held_.push_back(c);
      continue;
    }
    // A silent client would otherwise block this single thread, and with it the destructor's join,
    // without end.
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      std::string head;
      char buf[4096];
      // The head may arrive in pieces; searching all of it also finds an end mark split between
      // two reads.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard<std::mutex> g(mu_);
        heads_.push_back(head);
      }
      SSL_write(ssl, answer_.data(), static_cast<int>(answer_.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(c);
  }
}

}  // namespace cloudtest
