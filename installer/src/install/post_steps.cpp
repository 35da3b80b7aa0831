/*
 * Runs a component's steps one after another, and within a step its JSON merge, its command and
 * its health wait in that order, the first failure ending the step. Path templates are expanded as
 * each part begins. The outer loop then decides what a failure means: the component's error for a
 * required step, a logged warning for an optional one. File merges and HTTP requests go to the
 * blocking pool, so their closures carry the data they work on.
 */
#include "installer/src/install/post_steps.h"

#include "base/http/client.h"
#include "installer/src/keys/json_files.h"
#include "installer/src/manifest/timeouts.h"

namespace installer {
namespace {

constexpr std::chrono::seconds kHealthRequestLimit{3};
constexpr std::chrono::milliseconds kHealthPause{500};

// Keeps the status of an answer's head and stops the call there: the body is not wanted.
class HeadOnly final : public base::http::ResponseSink {
 public:
  bool on_head(const base::http::ResponseHead& head) override {
    status = head.status;
    return false;
  }
  bool on_data(std::string_view) override { return false; }
  // Stays 0 when no response head arrives, which health_wait treats like any other status outside
  // 200 to 299: it tries again.
  std::uint16_t status = 0;
};

base::async::Task<base::Status> merge_step(Engine& engine, const WriteJson& write, const InstallCtx& ctx) {
  const std::string path = expand_path(ctx.host.env, ctx.paths, write.path);
  nlohmann::json patch = expand_json_paths(ctx.host.env, write.merge, ctx.paths);
  // The path is copied and the patch moved in, so the pool thread works on its own data; only the
  // environment is shared, by reference.
  auto merge = [&env = engine.env, path, patch = std::move(patch)] {
    return merge_json_file(env.files(), path, patch, MergedFileAccess::shared);
  };
  co_return co_await ctx.host.runtime.blocking(std::move(merge));
}

// Needs a non-empty `run`, since argv.front() is read unconditionally; run_one_step checks that
// before calling.
base::async::Task<base::Status> run_step(const PostStep& step, const InstallCtx& ctx) {
  std::vector<std::string> argv;
  argv.reserve(step.run.size());
  for (const auto& t : step.run) argv.push_back(expand_path(ctx.host.env, ctx.paths, t));
  std::string program = argv.front();
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  if (step.elevated) co_return co_await run_as_admin(ctx.host, std::move(program), std::move(args));
  // `program` is copied here, not moved as above, because exit_error still needs the name
  // afterwards.
  auto ran = co_await run_command(ctx.host, program, std::move(args));
  if (!ran) co_return ran.failure();
  if (auto failed = exit_error(*ran, program)) co_return base::err(*failed);
  co_return base::ok_status();
}

base::async::Task<base::Status> health_wait(const PostStep& step, const InstallCtx& ctx) {
  platform::Env& env = ctx.host.env;
  const std::string url = expand_path(env, ctx.paths, *step.health);
  // Fixed once before the first attempt and read from the same clock the client gets, so request
  // time and pauses both count against it.
  const base::MonoTime deadline = deadline_after(env.clock()->now(), health_wait_timeout(step));
  base::http::ClientSettings settings;
  settings.clock = env.clock();
  auto client = base::http::Client::create(settings);
  if (!client) co_return client.failure();
  std::shared_ptr<base::http::Client> http = *client;
  for (;;) {
    // Shares ownership of the client and copies the url, so both last as long as the request runs
    // on its pool thread.
    auto ask = [http, url]() -> std::uint16_t {
      base::http::ClientRequest req;
      req.url = url;
      req.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(kHealthRequestLimit);
      HeadOnly head;
      (void)http->exchange(req, head);
      return head.status;
    };
    auto status = co_await ctx.host.runtime.blocking(std::move(ask));
    if (!status) co_return status.failure();  // the wait itself was cancelled
    if (*status >= 200 && *status <= 299) co_return base::ok_status();
    // Checked after an attempt, so at least one request goes out however short the timeout. A
    // check just before the deadline still allows a 500 ms pause and one more request of up to 3
    // s.
    if (env.clock()->now() >= deadline) co_return base::err(base::ErrCode::timeout, url + " did not come up in time");
    if (auto slept = co_await ctx.host.runtime.sleep(kHealthPause); !slept) co_return slept;
  }
}

base::async::Task<base::Status> run_one_step(Engine& engine, const PostStep& step, const InstallCtx& ctx) {
  if (step.write_json) {
    if (auto s = co_await merge_step(engine, *step.write_json, ctx); !s) co_return s;
  }
  if (!step.run.empty()) {
    if (auto s = co_await run_step(step, ctx); !s) co_return s;
  }
  // Comes last so that a service started or configured by the parts above is polled only once they
  // have succeeded.
  if (step.health) co_return co_await health_wait(step, ctx);
  co_return base::ok_status();
}

}  // namespace

// If "{data}" expands to "/d", {"dir": "{data}/x", "n": 3} becomes {"dir": "/d/x", "n": 3}:
// numbers, booleans and null fall through to the last return.
nlohmann::json expand_json_paths(platform::Env& env, const nlohmann::json& value, const Paths& paths) {
  if (value.is_string()) return expand_path(env, paths, value.get_ref<const std::string&>());
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : value) out.push_back(expand_json_paths(env, item, paths));
    return out;
  }
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, item] : value.items()) out[key] = expand_json_paths(env, item, paths);
    return out;
  }
  return value;
}

base::async::Task<base::Result<std::string>> run_post_steps(std::string done, Engine& engine, const Component& component,
                                               const InstallCtx& ctx) {
  for (const auto& step : component.post) {
    // A step without an os applies everywhere; one for another system is passed over before its
    // label is shown as a phase.
    if (step.os && *step.os != "macos") continue;
    set_phase(engine, component.id, Phase::configuring, step.label);
    auto outcome = co_await run_one_step(engine, step, ctx);
    if (outcome) continue;
    const std::string failure = step.label + ": " + outcome.error();
    if (!step.optional) co_return base::err(outcome.code(), failure);
    emit_log(engine, "warn", component.id, failure);
  }
  co_return done;
}

}  // namespace installer
