#include "installer/src/page_commands/command_layer.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <fmt/format.h>

#include "installer/src/engine/boot.h"
#include "installer/src/run/commit.h"
#include "installer/src/run/fetch_jobs.h"
#include "installer/src/run/mission.h"
#include "installer/src/install/launch.h"
#include "installer/src/install/key_targets.h"
#include "installer/src/import/agent_import.h"
#include "installer/src/engine/plan.h"
#include "installer/src/engine/snapshot.h"
#include "installer/src/page_commands/command_args.h"
#include "installer/src/page_commands/mini_mode.h"
#include "installer/src/probe/disk_space.h"

namespace installer {

using nlohmann::json;
using Answer = base::Result<json>;

struct CommandLayer::State {
  State(base::async::Runtime& rt, platform::Env& e, CommandOps o) : runtime(rt), env(e), ops(std::move(o)) {}
  base::async::Runtime& runtime;
  platform::Env& env;
  const CommandOps ops;
  mutable std::mutex mu;
  std::shared_ptr<Engine> engine;
};

namespace {

using StatePtr = std::shared_ptr<CommandLayer::State>;

base::Err not_available(std::string_view command) {
  return base::err(base::ErrCode::unsupported, fmt::format("{} is not available in this build", command));
}

json optional_number(const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}

base::Result<std::shared_ptr<Engine>> engine_arg(const StatePtr& s, std::string_view command) {
  std::lock_guard lock(s->mu);
  if (!s->engine) return base::err(base::ErrCode::invalid, not_managed_text("eng", command));
  return s->engine;
}

json lines_json(const std::vector<std::string>& lines) { return json(lines); }

// One command's body: read the arguments in the table's order, call the operation once.
base::async::Task<Answer> handle(StatePtr s, std::string name, json raw,
                                 std::weak_ptr<platform::shell::Window> caller) {
  const CommandArgs args(name, raw);
  const CommandOps& ops = s->ops;

  if (name == "disk_for") {
    auto path = args.text("path");
    if (!path) co_return path.failure();
    platform::Env& env = s->env;
    auto probe = [&env, p = *path] { return disk_space_for(env, p); };
    auto figures = co_await s->runtime.blocking(std::move(probe));
    if (!figures) co_return figures.failure();
    json answer = json::object();
    answer["freeGb"] = optional_number(figures->free_gb);
    answer["totalGb"] = optional_number(figures->total_gb);
    co_return answer;
  }
  if (name == "open_path") {
    auto path = args.text("path");
    if (!path) co_return path.failure();
    if (!ops.open_path) co_return not_available(name);
    platform::Env& env = s->env;
    auto open = [&env, &ops, p = *path]() -> base::Status {
      if (auto st = check_open_target(env, p); !st) return st;
      return ops.open_path(env, p);
    };
    auto opened = co_await s->runtime.blocking(std::move(open));
    if (!opened) co_return opened.failure();
    co_return json(nullptr);
  }
  if (name == "set_mini") {
    auto window = caller.lock();
    if (!window || window->closed()) co_return base::err("current webview is not a WebviewWindow");
    auto on = args.flag("on");
    if (!on) co_return on.failure();
    auto change = [window, on = *on] { return set_mini(*window, on); };
    auto changed = co_await s->runtime.blocking(std::move(change));
    if (!changed) co_return changed.failure();
    co_return json(nullptr);
  }

  // Every other command takes the engine first.
  auto eng = engine_arg(s, name);
  if (!eng) co_return eng.failure();
  std::shared_ptr<Engine> engine = *eng;

  if (name == "boot") {
    if (!ops.boot) co_return not_available(name);
    auto booting = ops.boot(engine);
    co_return co_await std::move(booting);
  }
  if (name == "prefetch") {
    auto ids = args.texts("ids");
    if (!ids) co_return ids.failure();
    if (!ops.prefetch) co_return not_available(name);
    ops.prefetch(engine, std::move(*ids));
    co_return json(nullptr);
  }
  if (name == "deselect") {
    auto id = args.text("id");
    if (!id) co_return id.failure();
    if (!ops.deselect) co_return not_available(name);
    ops.deselect(engine, std::move(*id));
    co_return json(nullptr);
  }
  if (name == "commit") {
    auto ids = args.texts("ids");
    if (!ids) co_return ids.failure();
    auto models = args.optional_text("modelsDir");
    if (!models) co_return models.failure();
    if (!ops.commit) co_return not_available(name);
    if (auto st = ops.commit(engine, std::move(*ids), std::move(*models)); !st) co_return st.failure();
    co_return json(nullptr);
  }
  if (name == "snapshot") {
    if (!ops.snapshot) co_return not_available(name);
    co_return ops.snapshot(engine);
  }
  if (name == "save_keys") {
    auto keys = args.text_map("keys");
    if (!keys) co_return keys.failure();
    auto share = args.flag("share");
    if (!share) co_return share.failure();
    if (!ops.save_keys) co_return not_available(name);
    auto saving = ops.save_keys(engine, std::move(*keys), *share);
    co_return co_await std::move(saving);
  }
  if (name == "save_mission") {
    auto text = args.text("text");
    if (!text) co_return text.failure();
    auto window = args.optional_text("window");
    if (!window) co_return window.failure();
    if (!ops.save_mission) co_return not_available(name);
    auto saving = ops.save_mission(engine, std::move(*text), std::move(*window));
    co_return co_await std::move(saving);
  }
  if (name == "import_skills" || name == "import_agents") {
    auto sources = args.texts("sources");
    if (!sources) co_return sources.failure();
    const auto& op = name == "import_skills" ? ops.import_skills : ops.import_agents;
    if (!op) co_return not_available(name);
    auto importing = op(engine, std::move(*sources));
    auto lines = co_await std::move(importing);
    if (!lines) co_return lines.failure();
    co_return lines_json(*lines);
  }
  if (name == "launch") {
    if (!ops.launch) co_return not_available(name);
    auto launching = ops.launch(engine);
    auto opened = co_await std::move(launching);
    if (!opened) co_return opened.failure();
    co_return json(*opened);
  }
  co_return base::err(fmt::format("Command {} not found", name));
}

base::async::Task<void> run_command(StatePtr s, std::string name, json args,
                                    std::weak_ptr<platform::shell::Window> caller,
                                    std::shared_ptr<platform::shell::CommandReply> reply) {
  auto handling = handle(std::move(s), std::move(name), std::move(args), std::move(caller));
  auto answer = co_await std::move(handling);
  if (answer) {
    reply->resolve(std::move(*answer));
  } else {
    reply->reject(answer.error());
  }
}

}  // namespace

const std::vector<std::string>& CommandLayer::names() {
  static const std::vector<std::string> kNames = {
      "boot",          "prefetch",      "deselect", "commit",    "snapshot", "disk_for", "save_keys",
      "save_mission",  "import_skills", "import_agents", "launch", "open_path", "set_mini",
  };
  return kNames;
}

CommandLayer::CommandLayer(base::async::Runtime& runtime, platform::Env& env, CommandOps ops)
    : state_(std::make_shared<State>(runtime, env, std::move(ops))) {}

void CommandLayer::manage(std::shared_ptr<Engine> engine) {
  std::lock_guard lock(state_->mu);
  if (!state_->engine) state_->engine = std::move(engine);
}

std::shared_ptr<Engine> CommandLayer::managed() const {
  std::lock_guard lock(state_->mu);
  return state_->engine;
}

bool CommandLayer::dispatch(platform::shell::CommandCall& call) {
  const auto& known = names();
  if (std::find(known.begin(), known.end(), call.name) == known.end()) return false;
  // A task that ends by an exception answers nothing itself; the reply then rejects when dropped.
  (void)state_->runtime.spawn(run_command(state_, call.name, call.args, call.window, call.reply));
  return true;
}

base::Status check_open_target(platform::Env& env, const std::string& path) {
  if (path.starts_with("-")) {
    return base::err(base::ErrCode::invalid, fmt::format("open {}: not a web link or a folder", path));
  }
  std::string lower = path.substr(0, 8);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.starts_with("http://") || lower.starts_with("https://")) {
    const bool clean = std::none_of(path.begin(), path.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
    if (clean) return base::ok_status();
    return base::err(base::ErrCode::invalid, fmt::format("open {}: not a web link or a folder", path));
  }
  auto info = env.files().stat(path);
  if (info && info->kind == base::FileInfo::Kind::directory) return base::ok_status();
  return base::err(base::ErrCode::invalid, fmt::format("open {}: not a web link or a folder", path));
}

CommandOps engine_command_ops() {
  CommandOps ops;
  ops.boot = [](CommandOps::EnginePtr e) { return engine_boot(std::move(e)); };
  ops.commit = [](CommandOps::EnginePtr e, std::vector<std::string> ids, std::optional<std::string> models) {
    return engine_commit(e, ids, models);
  };
  ops.snapshot = [](CommandOps::EnginePtr e) { return build_snapshot(*e); };
  ops.deselect = [](CommandOps::EnginePtr e, std::string id) { engine_deselect(e, id); };
  ops.save_keys = [](CommandOps::EnginePtr e, std::vector<std::pair<std::string, std::string>> keys,
                     bool share) -> base::async::Task<base::Result<json>> {
    auto saving = store_keys(*e, std::move(keys), share);
    const KeySaveResult saved = co_await std::move(saving);
    co_return key_save_result_json(saved);
  };
  ops.save_mission = [](CommandOps::EnginePtr e, std::string text,
                        std::optional<std::string> window) -> base::async::Task<base::Result<json>> {
    auto save = [e, text = std::move(text), window = std::move(window)] { return save_first_mission(e, text, window); };
    auto saved = co_await e->runtime.blocking(std::move(save));
    if (!saved) co_return saved.failure();
    co_return mission_save_json(*saved);
  };
  ops.import_skills = [](CommandOps::EnginePtr e, std::vector<std::string> sources) {
    return import_skills_command(*e, std::move(sources));
  };
  ops.import_agents = [](CommandOps::EnginePtr e, std::vector<std::string> sources) {
    return import_agents_command(*e, std::move(sources));
  };
  ops.launch = [](CommandOps::EnginePtr e) { return launch_installed_app(*e); };
  ops.open_path = [](platform::Env& env, const std::string& target) { return open_with_system(env, target); };
  ops.prefetch = [](CommandOps::EnginePtr e, std::vector<std::string> ids) {
    engine_prefetch(e, resolve_selection(manifest_snapshot(*e), ids));
  };
  return ops;
}

}  // namespace installer
