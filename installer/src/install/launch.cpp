/*
 * Writes the waiting keys first, then walks the manifest's launch entries until one settles the
 * outcome, with the launch URL as the fallback and a not-found error as the last resort. The
 * optional `outcome` carries that decision from the loop to the end, where it is logged once and
 * returned.
 */
#include "installer/src/install/launch.h"

#include "installer/src/programs/program_runner.h"
#include "installer/src/install/key_targets.h"

namespace installer {

base::Status open_with_system(platform::Env& env, const std::string& target) {
  if (target.starts_with("-")) {
    return base::err(base::ErrCode::invalid, "open " + target + ": not a path or address");
  }
  if (auto started = env.start_program({"open", target}); !started) {
    return base::err(started.code(), "open " + target + ": " + started.error());
  }
  return base::ok_status();
}

base::async::Task<base::Result<std::string>> launch_installed_app(Engine& engine) {
  (void)co_await write_key_targets(engine);
  // Keys sealed from here on reach an app that may be running already: it reads them at its next start.
  engine.launched = true;
  const Manifest manifest = manifest_snapshot(engine);
  const Paths paths = paths_snapshot(engine);
  platform::Env& env = engine.env;

  std::optional<base::Result<std::string>> outcome;
  for (const auto& tmpl : manifest.launch.macos_paths) {
    const std::string entry = expand_path(env, paths, tmpl);
    if (entry.ends_with(".app")) {
      // A missing bundle leaves `outcome` empty and the next entry gets its turn; one that exists
      // ends the loop whether or not it starts.
      if (!env.files().stat(entry).ok()) continue;
      auto started = env.start_program({"open", entry});
      outcome = started ? base::Result<std::string>(entry) : base::Result<std::string>(started.failure());
      if (started) engine.launched_app.set(entry);
      break;
    }
    if (entry.starts_with("app:")) {
      // Drops the four characters of "app:", so "app:Notes" gives "Notes".
      const std::string name = entry.substr(4);
      std::string program = "open";
      std::vector<std::string> args{"-a", name};
      auto ran = co_await run_command(CommandHost{engine.runtime, env}, std::move(program), std::move(args));
      // A failed run leaves `outcome` empty, so a later entry or the URL can still succeed.
      if (ran && ran->code == 0) {
        outcome = name;
        break;
      }
    }
  }
  if (!outcome) {
    if (manifest.launch.url) {
      auto opened = open_with_system(env, expand_path(env, paths, *manifest.launch.url));
      outcome = opened ? base::Result<std::string>(*manifest.launch.url) : base::Result<std::string>(opened.failure());
    } else {
      outcome = base::Result<std::string>(base::err(base::ErrCode::not_found, "Couldn't find the installed app to launch"));
    }
  }
  // The first star opens the optional, which is filled on every path by now; the second reads the
  // result's value.
  if (*outcome) {
    emit_log(engine, "ok", std::nullopt, "Launched " + **outcome);
  } else {
    emit_log(engine, "error", std::nullopt, outcome->error());
  }
  co_return std::move(*outcome);
}

}  // namespace installer
