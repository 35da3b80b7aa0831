#pragma once
// A stand-in for every host off this machine, for tests of what may leave it: while it lives,
// plain-http requests to any host but the loopback ones go to it as their proxy (http_proxy;
// 127.0.0.1 and localhost stay direct), and it answers each with 404 and records it. Sets the
// process's environment: build it before the calls under test start and let it go after they end.
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/scripted_server.h"

namespace testsupport {

class OffMachineProxy {
 public:
  OffMachineProxy()
      : server_([](const SeenRequest&, ScriptedConnection& c) { c.write(http_answer(404, "Not Found", {}, "")); }) {
    ::setenv("http_proxy", server_.url("").c_str(), 1);
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  }
  ~OffMachineProxy() {
    ::unsetenv("http_proxy");
    ::unsetenv("no_proxy");
  }
  OffMachineProxy(const OffMachineProxy&) = delete;
  OffMachineProxy& operator=(const OffMachineProxy&) = delete;

  // "METHOD target" of every request that would have left the machine, in order.
  std::vector<std::string> seen() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

 private:
  ScriptedServer server_;
};

}  // namespace testsupport
