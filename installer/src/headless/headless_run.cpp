#include "installer/src/headless/headless_run.h"

#include <fmt/format.h>

#include <chrono>
#include <map>

#include "base/text/strings.h"
#include "installer/src/engine/boot.h"
#include "installer/src/run/commit.h"
#include "installer/src/run/install_start.h"
#include "installer/src/engine/snapshot.h"
#include "installer/src/headless/headless_sink.h"
#include "installer/src/headless/terminal_text.h"
#include "installer/src/command_line/args.h"
#include "installer/src/install/key_targets.h"
#include "installer/src/install/launch.h"
#include "installer/src/run/mission.h"
#include "installer/src/paths/folders.h"

namespace installer {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kTerminalCycle = 250ms;
constexpr auto kLogCycle = 2s;
// Ctrl-C is looked for this often while a cycle sleeps.
constexpr auto kInterruptCheck = 250ms;
constexpr auto kMissionWaitStep = 500ms;
constexpr int kMissionWaitSteps = 60;
// How long an interrupted run waits for its install run to wind down after the transfers stop.
constexpr auto kInterruptWindDown = 30s;

std::optional<std::string> first_value(const std::vector<std::string>& args, std::string_view flag) {
  auto values = flag_values(args, flag);
  if (values.empty()) return std::nullopt;
  return std::move(values.front());
}

// --key PROVIDER=KEY values: both sides trimmed, a value without "=" ignored, the last value for
// a provider kept.
std::map<std::string, std::string> key_map(const std::vector<std::string>& args) {
  std::map<std::string, std::string> keys;
  for (const auto& v : flag_values(args, "--key")) {
    const auto eq = v.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view all(v);
    keys[std::string(base::trim_unicode(all.substr(0, eq)))] = std::string(base::trim_unicode(all.substr(eq + 1)));
  }
  return keys;
}

bool interrupted(const HeadlessDeps& d) { return d.terminal.interrupted && d.terminal.interrupted(); }

// Sleeps `d` on the run time's clock in steps, and answers true as soon as Ctrl-C was seen.
base::async::Task<bool> sleep_unless_interrupted(HeadlessDeps& deps, std::chrono::nanoseconds d) {
  while (d > std::chrono::nanoseconds::zero()) {
    if (interrupted(deps)) co_return true;
    const std::chrono::nanoseconds step = std::min<std::chrono::nanoseconds>(d, kInterruptCheck);
    auto slept = deps.runtime.sleep(step);
    (void)co_await std::move(slept);
    d -= step;
  }
  co_return interrupted(deps);
}

base::async::Task<std::optional<std::string>> read_answer(HeadlessDeps& deps) {
  std::istream& in = deps.terminal.in;
  auto read = [&in]() -> std::optional<std::string> {
    std::string line;
    if (std::getline(in, line)) return line;
    return std::nullopt;
  };
  auto got = co_await deps.runtime.blocking(std::move(read));
  if (!got.ok()) co_return std::nullopt;
  co_return std::move(*got);
}

void print(std::ostream& out, const std::string& text) {
  out << text;
  out.flush();
}

void print_lines(std::ostream& out, const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  print(out, text);
}

// Ctrl-C after the commit: stop every transfer (again and again, so that a retry's new jobs stop
// too) until the install run has finished its walk, then report. Partial files stay for the
// next run to resume.
base::async::Task<int> wind_down(HeadlessDeps& deps, const std::shared_ptr<Engine>& engine, HeadlessSink& sink) {
  const auto clock = deps.runtime.clock();
  const auto until = clock->now() + kInterruptWindDown;
  while (!sink.all_done() && clock->now() < until) {
    cancel_all_jobs(*engine);
    auto slept = deps.runtime.sleep(kInterruptCheck);
    (void)co_await std::move(slept);
  }
  print_lines(deps.terminal.out, sink.take_lines());
  print(deps.terminal.out, "\n  Stopped — rerun to resume; downloaded parts are kept.\n");
  co_return kExitInterrupted;
}

}  // namespace

base::Result<HeadlessEngine> build_headless_engine(HeadlessDeps& deps) {
  auto sink = std::make_shared<HeadlessSink>();
  auto built = build_engine_context({deps.runtime, deps.env, deps.owns_tool_links}, deps.manifest, deps.payload, sink,
                                    true);
  if (!built) return built.failure();
  return HeadlessEngine{*built, std::move(sink)};
}

base::async::Task<int> run_headless(std::vector<std::string> args, HeadlessDeps& deps, HeadlessEngine built) {
  std::ostream& out = deps.terminal.out;
  std::ostream& err = deps.terminal.err;
  const Manifest& manifest = deps.manifest;
  const bool list = has_flag(args, "--list");
  const bool terminal = deps.terminal.out_is_terminal;
  const bool automatic = has_flag(args, "--yes") || !deps.terminal.in_is_terminal;
  const std::shared_ptr<Engine> engine = built.engine;
  HeadlessSink* sink = built.sink.get();

  print(out, header_text(manifest));
  if (!list) {
    // Before boot: a second copy stops at once, before it asks the feed or the user anything.
    auto claim = [engine] { return claim_install(*engine); };
    if (const base::Status claimed = co_await deps.runtime.blocking(std::move(claim)); !claimed) {
      print(err, "  " + claimed.error() + "\n");
      co_return 1;
    }
  }
  auto booting = engine_boot(engine);
  const json boot = boot_json(co_await std::move(booting));  // the terminal's texts read the page's form
  // What boot had to say (a refused live manifest) comes at once, not after the commit; --list
  // says only what went wrong.
  print_lines(out, list ? sink->take_problem_lines() : sink->take_lines());
  print(out, machine_text(boot));

  // Components the live manifest dropped have no row: listed as "included", chosen by the rest.
  const auto rows = rows_by_id(boot);
  const auto with = split_list(flag_values(args, "--with"));
  const auto without = split_list(flag_values(args, "--without"));
  std::vector<std::string> selection;
  for (const auto& c : manifest.components) {
    const auto it = rows.find(c.id);
    const json* row = it == rows.end() ? nullptr : it->second;
    if (list) {
      out << list_line(c, row);
      continue;
    }
    const SelectionStep step = selection_step(c, is_recommended(row), automatic, with, without);
    bool chosen = step.value;
    if (step.ask) {
      print(out, question_text(c, size_text(row), step.value));
      auto answering = read_answer(deps);
      const std::optional<std::string> answer = co_await std::move(answering);
      chosen = answer_selects(answer, step.value);
    }
    if (chosen) selection.push_back(c.id);
  }
  if (list) {
    out.flush();
    co_return 0;
  }

  if (const auto keys = key_map(args); !keys.empty()) {
    auto storing = store_keys(*engine, std::vector<std::pair<std::string, std::string>>(keys.begin(), keys.end()), false);
    (void)co_await std::move(storing);
  }

  if (const auto mission = first_value(args, "--mission")) {
    auto save = [engine, text = *mission, window = first_value(args, "--mission-window")]() -> base::Status {
      auto saved = save_first_mission(engine, text, window);
      if (!saved) return saved.failure();
      return base::ok_status();
    };
    const base::Status saved = co_await deps.runtime.blocking(std::move(save));
    if (!saved.ok()) print(err, "  ! mission: " + saved.error() + "\n");
  }

  if (deps.terminal.watch_interrupts) deps.terminal.watch_interrupts();
  if (auto committed = engine_commit(engine, selection, first_value(args, "--models-dir")); !committed.ok()) {
    print(err, "  " + committed.error() + "\n");
    co_return 1;
  }

  std::map<std::string, std::string> names;
  for (const auto& c : manifest.components) names.emplace(c.id, c.name);
  std::size_t lines_drawn = 0;
  const auto clock = deps.runtime.clock();
  const base::MonoTime start = clock->now();

  for (;;) {
    auto sleeping = sleep_unless_interrupted(deps, terminal ? kTerminalCycle : kLogCycle);
    if (co_await std::move(sleeping)) {
      auto stopping = wind_down(deps, engine, *sink);
      co_return co_await std::move(stopping);
    }
    const json snapshot = snapshot_json(build_snapshot(*engine));  // the table reads the page's form
    std::string text;
    if (terminal && lines_drawn > 0) text += fmt::format("\x1b[{}A\x1b[J", lines_drawn);
    for (const auto& line : sink->take_lines()) text += line + "\n";
    const auto table = table_lines(snapshot, names);
    if (terminal) {
      for (const auto& line : table) text += line + "\n";
      lines_drawn = table.size();
    } else {
      lines_drawn = 0;
    }
    print(out, text);
    if (sink->all_done()) break;
  }

  for (int waits = 0; waits < kMissionWaitSteps && engine->pending_mission.get().has_value() &&
                      engine->handoff_running.load();
       ++waits) {
    auto slept = deps.runtime.sleep(kMissionWaitStep);
    (void)co_await std::move(slept);
  }

  print_lines(out, sink->take_lines());
  const bool ok = sink->all_done().value_or(false);
  std::string summary = "\n" + summary_text(ok, clock->now() - start);
  if (const auto url = manifest.launch.url) {
    summary += "  Open " + expand_path(deps.env, paths_snapshot(*engine), *url) + "\n";
  }
  print(out, summary);
  // Keys that could not be sealed are lost once the run ends: the run does not end as a success.
  const KeySeal seal = engine->key_hold.with([](const KeyHold& hold) { return hold.seal; });
  const bool keys_lost = seal.state == SealState::failed;
  if (keys_lost) print(err, "  ! " + seal_failure_text(manifest_snapshot(*engine), seal) + "\n");

  if (!ok) co_return 2;
  if (has_flag(args, "--no-launch")) co_return keys_lost ? 2 : 0;
  auto launching = launch_installed_app(*engine);
  const base::Result<std::string> launched = co_await std::move(launching);
  // The launch logs its outcome, but after the last log lines were printed: say why it failed.
  if (!launched.ok()) print(err, "  ! launch: " + launched.error() + "\n");
  co_return keys_lost ? 2 : 0;
}

}  // namespace installer
