#pragma once
// An Env for tests that run real programs: programs and files are this machine's, while the clock
// is fake and the environment variables, home folder, executable path and process id are the
// test's own (a variable not in `vars` is unset).
#include <map>
#include <string>

#include "platform/env/forwarding_env.h"

namespace installertest {

class LocalEnv : public platform::ForwardingEnv {
 public:
  LocalEnv() : ForwardingEnv(platform::system_env()) {}

  std::shared_ptr<base::FakeClock> fake_clock = std::make_shared<base::FakeClock>();
  std::map<std::string, std::string, std::less<>> vars;
  std::optional<std::filesystem::path> executable;
  int pid = 4242;
  base::FileOps* file_ops = nullptr;  // this machine's when null; set before the engine is built

  base::FileOps& files() override { return file_ops ? *file_ops : target().files(); }

  std::shared_ptr<base::Clock> clock() override { return fake_clock; }
  std::optional<std::string> env_var(std::string_view name) override {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> user_home() override { return std::nullopt; }
  std::optional<std::filesystem::path> executable_path() override { return executable; }
  int process_id() override { return pid; }
};

}  // namespace installertest
