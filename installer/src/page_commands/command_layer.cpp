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
  State(base::async::Runtime& rt, platform::Env& e) : runtime(rt), env(e) {}
  base::async::Runtime& runtime;
  platform::Env& env;
  mutable std::mutex mu;
  std::shared_ptr<Engine> engine;
};

namespace {

using StatePtr = std::shared_ptr<CommandLayer::State>;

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
    platform::Env& env = s->env;
    auto open = [&env, p = *path]() -> base::Status {
      if (auto st = check_open_target(env, p); !st) return st;
      return open_with_system(env, p);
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
    auto booting = engine_boot(engine);
    co_return co_await std::move(booting);
  }
  if (name == "prefetch") {
    auto ids = args.texts("ids");
    if (!ids) co_return ids.failure();
    engine_prefetch(engine, resolve_selection(manifest_snapshot(*engine), *ids));
    co_return json(nullptr);
  }
  if (name == "deselect") {
    auto id = args.text("id");
    if (!id) co_return id.failure();
    engine_deselect(engine, *id);
    co_return json(nullptr);
  }
  if (name == "commit") {
    auto ids = args.texts("ids");
    if (!ids) co_return ids.failure();
    auto models = args.optional_text("modelsDir");
    if (!models) co_return models.failure();
    if (auto st = engine_commit(engine, *ids, *models); !st) co_return st.failure();
    co_return json(nullptr);
  }
  if (name == "snapshot") {
    co_return build_snapshot(*engine);
  }
  if (name == "save_keys") {
    auto keys = args.text_map("keys");
    if (!keys) co_return keys.failure();
    auto share = args.flag("share");
    if (!share) co_return share.failure();
    auto saving = store_keys(*engine, std::move(*keys), *share);
    const KeySaveResult saved = co_await std::move(saving);
    co_return key_save_result_json(saved);
  }
  if (name == "save_mission") {
    auto text = args.text("text");
    if (!text) co_return text.failure();
    auto window = args.optional_text("window");
    if (!window) co_return window.failure();
    auto save = [engine, text = std::move(*text), window = std::move(*window)] {
      return save_first_mission(engine, text, window);
    };
    auto saved = co_await s->runtime.blocking(std::move(save));
    if (!saved) co_return saved.failure();
    co_return mission_save_json(*saved);
  }
  if (name == "import_skills" || name == "import_agents") {
    auto sources = args.texts("sources");
    if (!sources) co_return sources.failure();
    auto importing = name == "import_skills" ? import_skills_command(*engine, std::move(*sources))
                                             : import_agents_command(*engine, std::move(*sources));
    auto lines = co_await std::move(importing);
    if (!lines) co_return lines.failure();
    co_return lines_json(*lines);
  }
  if (name == "launch") {
    auto launching = launch_installed_app(*engine);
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

CommandLayer::CommandLayer(base::async::Runtime& runtime, platform::Env& env)
    : state_(std::make_shared<State>(runtime, env)) {}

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

}  // namespace installer
