#pragma once
// An origin on a free 127.0.0.1 port for window tests: each request is answered by the test's
// handler (from the request's target) and its target recorded. The serving loop runs on a pool
// thread, stopped and joined when the origin is destroyed.
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/http/server.h"
#include "base/sync/thread_pool.h"

namespace testsupport {

class LoopbackOrigin {
 public:
  using Handler = std::function<base::http::Response(const std::string& target)>;
  explicit LoopbackOrigin(Handler handler) : handler_(std::move(handler)) {
    auto bound = base::http::Server::bind("127.0.0.1", 0);
    if (!bound) std::abort();  // a test host without loopback cannot run these tests at all
    server_ = *bound;
    serving_.submit([this] {
      while (auto next = server_->recv()) {
        auto& request = **next;
        const std::string target = request.target();
        {
          std::lock_guard lock(mu_);
          paths_.push_back(target);
        }
        request.respond(handler_(target));
      }
    });
  }
  ~LoopbackOrigin() {
    server_->shutdown();
    serving_.shutdown(std::chrono::seconds(10));
  }
  LoopbackOrigin(const LoopbackOrigin&) = delete;
  LoopbackOrigin& operator=(const LoopbackOrigin&) = delete;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  std::vector<std::string> paths() const {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  Handler handler_;
  std::shared_ptr<base::http::Server> server_;
  base::ThreadPool serving_{base::ThreadPool::Options{}};
  mutable std::mutex mu_;
  std::vector<std::string> paths_;
};

}  // namespace testsupport
