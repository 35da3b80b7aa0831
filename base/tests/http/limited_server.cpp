// A program for the tests of the connection cap under a descriptor limit: with its open-file
// limit set from its arguments (soft, then hard), it binds `servers` HTTP servers on loopback
// ports, says "ports <p>,<p>... cap <n>" on standard output, and answers every request 204, until
// it is killed. Heads wait 10 minutes: no time-out frees a connection during a test.
//   limited_server <soft> <hard> <servers>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/http/server.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  rlimit r{};
  r.rlim_cur = std::strtoull(argv[1], nullptr, 10);
  r.rlim_max = std::strtoull(argv[2], nullptr, 10);
  if (::setrlimit(RLIMIT_NOFILE, &r) != 0) {
    std::perror("setrlimit");
    return 1;
  }
  base::http::ServerOptions o;
  o.head_timeout = std::chrono::minutes(10);
  std::vector<std::shared_ptr<base::http::Server>> servers;
  std::string ports;
  for (int i = 0; i < std::atoi(argv[3]); ++i) {
    auto s = base::http::Server::bind("127.0.0.1", 0, o);
    if (!s) {
      std::fprintf(stderr, "bind: %s\n", s.error().c_str());
      return 1;
    }
    servers.push_back(*s);
    ports += (ports.empty() ? "" : ",") + std::to_string((*s)->port());
  }
  std::printf("ports %s cap %zu\n", ports.c_str(), servers.front()->connection_cap());
  std::fflush(stdout);
  for (;;) {
    for (auto& s : servers) {
      auto req = s->recv_timeout(std::chrono::milliseconds(5));
      if (!req) return 1;
      if (*req) (*req)->respond(base::http::Response::bytes(204, ""));
    }
  }
}
