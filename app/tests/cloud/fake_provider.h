#pragma once
// Fake cloud providers on loopback for the relay's tests: a plain HTTP one (our embedded server,
// answering through hand-written bytes) and a TLS one (OpenSSL) with a certificate authority
// made for the test.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/http/server.h"
#include "tests/support/http_client.h"
#include "tests/support/scripted_server.h"

namespace cloudtest {

struct Seen {
  std::string method;
  std::string target;
  base::http::HeaderList headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;  // first, any case
  int count(std::string_view name) const;
};

// Answers each request on a thread of its own with `handler`, which writes the whole answer
// (status line included) through the raw writer. By default the body is read first.
class FakeProvider {
 public:
  using Handler = std::function<void(const Seen&, base::http::RawWriter&)>;
  FakeProvider();
  ~FakeProvider();
  std::string url() const;  // "http://127.0.0.1:<port>"
  void set_handler(Handler h, bool read_body = true);
  std::vector<Seen> seen() const;
  // Waits (up to 10 s) until `n` requests arrived.
  bool wait_for_requests(std::size_t n);

 private:
  void serve();
  std::shared_ptr<base::http::Server> server_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Handler handler_;
  bool read_body_ = true;
  std::vector<Seen> seen_;
  std::vector<std::thread> workers_;
  std::thread loop_;
};

// A raw answer: status line, headers, Content-Length framing and the body.
using testsupport::http_answer;

// A certificate authority and a server certificate for 127.0.0.1 and localhost, made with the
// openssl program in `dir`.
struct TestPki {
  std::filesystem::path ca_pem, server_pem, server_key;
  static std::optional<TestPki> make(const std::filesystem::path& dir);
};

// A TLS server on 127.0.0.1 answering every request with `answer`; with `stall` it accepts
// connections and never speaks.
class TlsFakeProvider {
 public:
  TlsFakeProvider(const TestPki& pki, std::string answer, bool stall = false);
  ~TlsFakeProvider();
  bool ok() const { return fd_ >= 0 && ctx_ != nullptr; }
  std::string url() const;  // "https://127.0.0.1:<port>"
  std::vector<std::string> heads() const;  // request heads received

 private:
  void serve();
  int fd_ = -1;
  std::uint16_t port_ = 0;
  void* ctx_ = nullptr;  // SSL_CTX
  std::string answer_;
  bool stall_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
  std::vector<int> held_;
  std::thread loop_;
};

// A client of the page server that reads the answer as it streams in.
using StreamingClient = testsupport::StreamingClient;

}  // namespace cloudtest
