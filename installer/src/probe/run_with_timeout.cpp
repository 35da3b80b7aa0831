#include "installer/src/probe/run_with_timeout.h"

#include <atomic>
#include <memory>

#include "base/text/strings.h"
#include "base/text/utf8.h"

namespace installer {

base::async::Task<std::optional<std::string>> run_with_timeout(base::async::TaskRunner& rt, platform::Env& env,
                                                               std::string program, std::vector<std::string> args,
                                                               std::chrono::nanoseconds timeout) {
  // Owned by the run as well, so the flag outlives a caller that gave up waiting.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  base::ProcessRequest req;
  req.argv.reserve(args.size() + 1);
  req.argv.push_back(std::move(program));
  for (auto& a : args) req.argv.push_back(std::move(a));
  req.time_limit = timeout;
  req.clock = env.clock();
  req.cancel = cancel.get();
  req.max_output = 1024 * 1024;  // a line or a table; anything longer is not what was asked
  auto run = [&env, req = std::move(req), cancel] { return env.run_program(req); };
  const base::Result<base::ProcessOutput> out = co_await rt.blocking(std::move(run));
  // A cancelled wait leaves the program running: stop it (harmless when it has ended).
  cancel->store(true);
  if (!out || out->term_signal != 0 || out->status != 0) co_return std::nullopt;
  const std::string text = base::utf8_lossy(out->out);
  co_return std::string(base::trim_unicode(text));
}

}  // namespace installer
