/*
 * Turns a command name and a JSON argument object from the page into one engine, file or window
 * operation and one reply. dispatch() finds the route and spawns run_command(), which awaits
 * handle(): access check, argument reader, handler, in that order, so a failure at one stage keeps
 * the later ones from running. A handler owns all it needs in a CommandCall and gives back JSON or
 * an error, which run_command() turns into resolve or reject. Calls share the engine pointer, read
 * and set under the state's mutex, and file and window work that blocks is sent to the blocking
 * pool.
 */
#include "installer/src/page_commands/command_layer.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <fmt/format.h>

#include "base/route/route_table.h"
#include "installer/src/engine/boot.h"
#include "installer/src/run/commit.h"
#include "installer/src/run/install_start.h"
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

// Held by the layer and by each running task, so a task can still lock mu after the CommandLayer
// is gone. runtime and env are plain references and must outlive the last task.
struct CommandLayer::State {
  State(base::async::TaskRunner& rt, platform::Env& e) : runtime(rt), env(e) {}
  base::async::TaskRunner& runtime;
  platform::Env& env;
  mutable std::mutex mu;
  // Null until manage() stores one and not replaced after that, so a pointer copied under the lock
  // stays the managed engine.
  std::shared_ptr<Engine> engine;
};

namespace {

using StatePtr = std::shared_ptr<CommandLayer::State>;

// JSON has no NaN or infinity, so an unknown or non-finite figure reaches the page as null.
json optional_number(const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}

// Copies the pointer and lets go of the lock on return, so engine work never runs with mu held by
// this call; the copy keeps the engine alive until the command ends.
base::Result<std::shared_ptr<Engine>> engine_arg(const StatePtr& s, std::string_view command) {
  std::lock_guard lock(s->mu);
  if (!s->engine) return base::err(base::ErrCode::invalid, not_managed_text("eng", command));
  return s->engine;
}

// What a command's argument reader took from the page's argument object; each command reads
// only its own members.
struct CommandInput {
  std::string path;                                        // disk_for, open_path
  std::string id;                                          // deselect
  std::vector<std::string> ids;                            // prefetch, commit
  std::optional<std::string> models_dir;                   // commit
  std::vector<std::pair<std::string, std::string>> keys;   // save_keys, hold_keys
  bool share = false;                                      // save_keys
  std::string text;                                        // save_mission
  std::optional<std::string> window;                       // save_mission
  std::vector<std::string> sources;                        // import_skills, import_agents
  bool on = false;                                         // set_mini
};

// One call as its handler gets it: the layer's state, what the route's access check found (the
// managed engine, the calling window) and the arguments as read.
struct CommandCall {
  StatePtr state;
  // Set for managed_engine routes and null for the others, so a handler that dereferences it must
  // be listed with kEngine.
  std::shared_ptr<Engine> engine;
  // Set for calling_window routes only; the strong pointer keeps the window object alive while the
  // handler works on it.
  std::shared_ptr<platform::shell::Window> window;
  CommandInput in;
};

// Who may run a command: anyone, only once an engine is managed, or only from a live window.
// Checked before the arguments are read, so its failure text comes first.
enum class CommandAccess : unsigned char { anyone, managed_engine, calling_window };
// Every command's body runs as a task of the async run time (blocking work on its blocking pool),
// never on the main thread that dispatched it.
enum class CommandThread : unsigned char { run_time_task };
using ArgsReader = base::Status (*)(const CommandArgs&, CommandInput&);
using CommandHandler = base::async::Task<Answer> (*)(CommandCall);
using CommandRoute = base::route::Route<CommandHandler, ArgsReader, CommandAccess, CommandThread>;

// Moves a value that was read into its CommandInput member, or hands the failure on and leaves the
// member as it was. T is deduced from both parameters, so the reader's type and the member's type
// must be the same.
template <class T>
base::Status take(base::Result<T> read, T& into) {
  if (!read) return read.failure();
  into = std::move(*read);
  return base::ok_status();
}

base::Status no_args(const CommandArgs&, CommandInput&) { return base::ok_status(); }
base::Status path_arg(const CommandArgs& a, CommandInput& in) { return take(a.text("path"), in.path); }
base::Status id_arg(const CommandArgs& a, CommandInput& in) { return take(a.text("id"), in.id); }
base::Status ids_arg(const CommandArgs& a, CommandInput& in) { return take(a.texts("ids"), in.ids); }
// ids is read first, so when both members are wrong the page sees the text about ids.
base::Status commit_args(const CommandArgs& a, CommandInput& in) {
  if (auto s = take(a.texts("ids"), in.ids); !s) return s;
  return take(a.optional_text("modelsDir"), in.models_dir);
}
base::Status typed_keys_arg(const CommandArgs& a, CommandInput& in) { return take(a.text_map("keys"), in.keys); }
// Shares the keys reader with hold_keys, so both commands take the same object. share is required:
// leaving it out fails the command and does not count as false.
base::Status keys_args(const CommandArgs& a, CommandInput& in) {
  if (auto s = typed_keys_arg(a, in); !s) return s;
  return take(a.flag("share"), in.share);
}
// window is a text the page sends along, not the calling window in CommandCall.
base::Status mission_args(const CommandArgs& a, CommandInput& in) {
  if (auto s = take(a.text("text"), in.text); !s) return s;
  return take(a.optional_text("window"), in.window);
}
base::Status sources_arg(const CommandArgs& a, CommandInput& in) { return take(a.texts("sources"), in.sources); }
base::Status on_arg(const CommandArgs& a, CommandInput& in) { return take(a.flag("on"), in.on); }

// The window's install is claimed at boot, before the page's first prefetch; a refusal (another
// install runs, a damaged installer file offline) is the boot's answer, shown by the page.
// Claimed on the blocking pool: taking the lock is file work.
base::async::Task<base::Status> claimed(const CommandCall& call) {
  // call is a reference, which holds because each caller awaits this task at once with the
  // CommandCall in its own frame. The lambda copies the engine pointer, so the pool thread has its
  // own share.
  auto claim = [engine = call.engine] { return claim_install(*engine); };
  co_return co_await call.state->runtime.blocking(std::move(claim));
}

// engine_boot() is called only after the claim succeeded, so a refused window starts no boot work.
base::async::Task<Answer> boot_command(CommandCall call) {
  if (auto claim = co_await claimed(call); !claim) co_return claim.failure();
  auto booting = engine_boot(call.engine);
  co_return boot_json(co_await std::move(booting));
}

// Asks for the claim again, as commit does, so neither goes ahead on a refused claim even when the
// page never sent boot. The ids are resolved against the manifest as it stands at this call, and
// the null answer carries no outcome of the fetching.
base::async::Task<Answer> prefetch_command(CommandCall call) {
  if (auto claim = co_await claimed(call); !claim) co_return claim.failure();
  engine_prefetch(call.engine, resolve_selection(manifest_snapshot(*call.engine), call.in.ids));
  co_return json(nullptr);
}

// Makes no claim, unlike prefetch and commit, and answers null for whatever id it was given.
base::async::Task<Answer> deselect_command(CommandCall call) {
  engine_deselect(call.engine, call.in.id);
  co_return json(nullptr);
}

// The ids go to engine_commit() as the page sent them, without the resolve_selection() step of
// prefetch. A refusal there rejects the command; null means it was accepted.
base::async::Task<Answer> commit_command(CommandCall call) {
  if (auto claim = co_await claimed(call); !claim) co_return claim.failure();
  if (auto st = engine_commit(call.engine, call.in.ids, call.in.models_dir); !st) co_return st.failure();
  co_return json(nullptr);
}

base::async::Task<Answer> snapshot_command(CommandCall call) { co_return snapshot_json(build_snapshot(*call.engine)); }

// Needs no engine, so the page may ask before one is managed. Each figure is converted by itself:
// an unknown free size with a total of 500 answers null for freeGb and 500 for totalGb.
base::async::Task<Answer> disk_for_command(CommandCall call) {
  auto probe = [&env = call.state->env, p = call.in.path] { return disk_space_for(env, p); };
  auto figures = co_await call.state->runtime.blocking(std::move(probe));
  if (!figures) co_return figures.failure();
  json answer = json::object();
  answer["freeGb"] = optional_number(figures->free_gb);
  answer["totalGb"] = optional_number(figures->total_gb);
  co_return answer;
}

// Has no failure branch: how the save went travels inside the KeySaveResult JSON, so the page has
// to read the answer and cannot wait for a reject.
base::async::Task<Answer> save_keys_command(CommandCall call) {
  auto saving = store_keys(*call.engine, std::move(call.in.keys), call.in.share);
  const KeySaveResult saved = co_await std::move(saving);
  co_return key_save_result_json(saved);
}

// The key fields as the page holds them, kept in memory for a page that reloads.
base::async::Task<Answer> hold_keys_command(CommandCall call) {
  hold_typed_keys(*call.engine, call.in.keys);
  co_return json(nullptr);
}

base::async::Task<Answer> held_keys_command(CommandCall call) { co_return json(held_typed_keys(*call.engine)); }

base::async::Task<Answer> save_mission_command(CommandCall call) {
  // The closure owns the engine pointer and both texts, so nothing on the pool thread refers back
  // to this coroutine's frame.
  auto save = [engine = call.engine, text = std::move(call.in.text), window = std::move(call.in.window)] {
    return save_first_mission(engine, text, window);
  };
  auto saved = co_await call.state->runtime.blocking(std::move(save));
  if (!saved) co_return saved.failure();
  co_return mission_save_json(*saved);
}

// The common ending of both imports: a list of lines becomes a JSON array of strings, an empty
// list an empty array, and a failure passes through unchanged.
base::async::Task<Answer> lines_answer(base::async::Task<base::Result<std::vector<std::string>>> importing) {
  auto lines = co_await std::move(importing);
  if (!lines) co_return lines.failure();
  co_return json(*lines);
}

// The import gets the engine by reference; call stays in this frame until the await ends and so
// keeps that reference valid.
base::async::Task<Answer> import_skills_route(CommandCall call) {
  co_return co_await lines_answer(import_skills_command(*call.engine, std::move(call.in.sources)));
}

base::async::Task<Answer> import_agents_route(CommandCall call) {
  co_return co_await lines_answer(import_agents_command(*call.engine, std::move(call.in.sources)));
}

base::async::Task<Answer> launch_command(CommandCall call) {
  auto launching = launch_installed_app(*call.engine);
  auto opened = co_await std::move(launching);
  if (!opened) co_return opened.failure();
  co_return json(*opened);
}

// Check and opening share one pool job: the check may read the file system, and the opener is
// reached only when the check passed.
base::async::Task<Answer> open_path_command(CommandCall call) {
  auto open = [&env = call.state->env, p = call.in.path]() -> base::Status {
    if (auto st = check_open_target(env, p); !st) return st;
    return open_with_system(env, p);
  };
  auto opened = co_await call.state->runtime.blocking(std::move(open));
  if (!opened) co_return opened.failure();
  co_return json(nullptr);
}

// set_mini() waits for the main thread's answers, which would hold up a run time thread, so it
// goes to the blocking pool. Dereferencing the window is fine because handle() has already refused
// a null one.
base::async::Task<Answer> set_mini_command(CommandCall call) {
  auto change = [window = call.window, on = call.in.on] { return set_mini(*window, on); };
  auto changed = co_await call.state->runtime.blocking(std::move(change));
  if (!changed) co_return changed.failure();
  co_return json(nullptr);
}

using base::route::command;
constexpr auto kEngine = CommandAccess::managed_engine;

// The page's commands, in the page's table order.
constexpr CommandRoute kCommandRoutes[] = {
    {.on = command("boot"), .access = kEngine, .args = no_args, .handler = boot_command},
    {.on = command("prefetch"), .access = kEngine, .args = ids_arg, .handler = prefetch_command},
    {.on = command("deselect"), .access = kEngine, .args = id_arg, .handler = deselect_command},
    {.on = command("commit"), .access = kEngine, .args = commit_args, .handler = commit_command},
    {.on = command("snapshot"), .access = kEngine, .args = no_args, .handler = snapshot_command},
    {.on = command("disk_for"), .access = CommandAccess::anyone, .args = path_arg, .handler = disk_for_command},
    {.on = command("save_keys"), .access = kEngine, .args = keys_args, .handler = save_keys_command},
    {.on = command("hold_keys"), .access = kEngine, .args = typed_keys_arg, .handler = hold_keys_command},
    {.on = command("held_keys"), .access = kEngine, .args = no_args, .handler = held_keys_command},
    {.on = command("save_mission"), .access = kEngine, .args = mission_args, .handler = save_mission_command},
    {.on = command("import_skills"), .access = kEngine, .args = sources_arg, .handler = import_skills_route},
    {.on = command("import_agents"), .access = kEngine, .args = sources_arg, .handler = import_agents_route},
    {.on = command("launch"), .access = kEngine, .args = no_args, .handler = launch_command},
    {.on = command("open_path"), .access = CommandAccess::anyone, .args = path_arg, .handler = open_path_command},
    {.on = command("set_mini"), .access = CommandAccess::calling_window, .args = on_arg, .handler = set_mini_command},
};
// Table and routes have static storage, so a route pointer can travel into a task without anyone
// owning it.
constexpr base::route::Table kCommandTable{kCommandRoutes};

// One command's body: the access check, the argument reader, the handler, once each.
base::async::Task<Answer> handle(StatePtr s, const CommandRoute* route, json raw,
                                 std::weak_ptr<platform::shell::Window> caller) {
  const std::string name(route->on.path);
  // Engine and window start out null and only the matching case below fills one; a handler of an
  // anyone route gets both as null.
  CommandCall call{s, nullptr, nullptr, {}};
  switch (route->access) {
    case CommandAccess::anyone:
      break;
    case CommandAccess::managed_engine: {
      // With no engine managed, save_keys sent with an empty object fails here with the
      // not-managed text, not with the one about the missing keys member.
      auto eng = engine_arg(s, name);
      if (!eng) co_return eng.failure();
      call.engine = std::move(*eng);
      break;
    }
    case CommandAccess::calling_window:
      // lock() gives null when the window was destroyed before this task ran; closed() catches one
      // that is still referenced but already shut.
      call.window = caller.lock();
      if (!call.window || call.window->closed()) co_return base::err("current webview is not a WebviewWindow");
      break;
  }
  // CommandArgs keeps a reference to raw, which lives in this frame, and the readers fill call.in
  // with values of their own. The first member that cannot be read ends the call: prefetch with an
  // empty object answers "command prefetch missing required key ids".
  if (auto read = route->args(CommandArgs(name, raw), call.in); !read) co_return read.failure();
  // call is moved away here and must not be used afterwards.
  auto handling = route->handler(std::move(call));
  co_return co_await std::move(handling);
}

// The one place that answers the page: each finished handler leads to exactly one resolve or
// reject. The parameters are taken by value because the coroutine frame outlives dispatch().
base::async::Task<void> run_command(StatePtr s, const CommandRoute* route, json args,
                                    std::weak_ptr<platform::shell::Window> caller,
                                    std::shared_ptr<platform::shell::CommandReply> reply) {
  auto handling = handle(std::move(s), route, std::move(args), std::move(caller));
  auto answer = co_await std::move(handling);
  if (answer) {
    reply->resolve(std::move(*answer));
  } else {
    reply->reject(answer.error());
  }
}

}  // namespace

// Built from the table at the first call, which the language makes safe across threads; the
// reference stays valid until the program ends.
const std::vector<std::string>& CommandLayer::names() {
  static const std::vector<std::string> kNames = [] {
    std::vector<std::string> names;
    for (const auto& r : kCommandTable.routes()) names.emplace_back(r.on.path);
    return names;
  }();
  return kNames;
}

CommandLayer::CommandLayer(base::async::TaskRunner& runtime, platform::Env& env)
    : state_(std::make_shared<State>(runtime, env)) {}

// After manage(A), manage(B) leaves A in place, so commands already running and later ones work on
// the same engine. A null pointer registers nothing, and a later call can still set one.
void CommandLayer::manage(std::shared_ptr<Engine> engine) {
  std::lock_guard lock(state_->mu);
  if (!state_->engine) state_->engine = std::move(engine);
}

// Null until an engine is registered; the caller gets its own share of it.
std::shared_ptr<Engine> CommandLayer::managed() const {
  std::lock_guard lock(state_->mu);
  return state_->engine;
}

// True says that a task was started, not that the command succeeded; the outcome comes through
// call.reply. Arguments, window and reply are passed into the task by value, since call belongs to
// the shell and may be gone when the task runs.
bool CommandLayer::dispatch(platform::shell::CommandCall& call) {
  const CommandRoute* route = kCommandTable.find(call.name);
  if (!route) return false;
  // A task that ends by an exception answers nothing itself; the reply then rejects when dropped.
  (void)state_->runtime.spawn(run_command(state_, route, call.args, call.window, call.reply));
  return true;
}

// Three tests in order: leading dash, web prefix, existing folder. A regular file is refused like
// a missing path, and each refusal has the same text.
base::Status check_open_target(platform::Env& env, const std::string& path) {
  if (path.starts_with("-")) {
    return base::err(base::ErrCode::invalid, fmt::format("open {}: not a web link or a folder", path));
  }
  // Eight characters are the length of the longer prefix, so a scheme typed in capitals still
  // matches while path itself stays as given. A shorter text is simply taken whole.
  std::string lower = path.substr(0, 8);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes of non-ASCII text can be where char is signed.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.starts_with("http://") || lower.starts_with("https://")) {
    // Control characters such as a line break or a tab refuse the address; bytes from 0x80 up
    // pass. A web address is settled here and never tried as a folder.
    const bool clean = std::none_of(path.begin(), path.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
    if (clean) return base::ok_status();
    return base::err(base::ErrCode::invalid, fmt::format("open {}: not a web link or a folder", path));
  }
  auto info = env.files().stat(path);
  if (info && info->kind == base::FileInfo::Kind::directory) return base::ok_status();
  return base::err(base::ErrCode::invalid, fmt::format("open {}: not a web link or a folder", path));
}

}  // namespace installer
