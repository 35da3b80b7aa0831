#pragma once
// What a transfer runs on: the run time (its tasks, timers and blocking pool), the engine's HTTP
// client and the Env for files. Copied freely; the TaskRunner and the Env outlive every transfer.
#include <memory>

#include "base/async/task_runner.h"
#include "base/http/client.h"
#include "platform/env/env.h"

namespace installer {

struct FetchContext {
  base::async::TaskRunner& runtime;
  std::shared_ptr<base::http::Client> http;  // shared: blocking calls may outlive their task
  platform::Env& env;
  // The file has a SHA-256 to check: a redirect may then lead to plain http off this machine.
  bool checksummed = false;
};

}  // namespace installer
