#pragma once
// Opening the installed app through the system opener ("open"), after writing any API keys still
// pending, and opening paths and addresses for the page.
#include <string>

#include "base/async/task.h"
#include "base/result.h"
#include "installer/src/engine/engine.h"

namespace installer {

// Runs the key-save job, then tries the manifest's Launch.macos entries in order: an existing
// "….app" bundle is started with "open <path>" (a failure to start ends the launch with the
// system's text), an "app:<name>" entry runs "open -a <name>" and counts when it exits 0, other
// entries are passed over; then Launch.url through open_with_system. Answers the entry opened (the
// unexpanded url), else "Couldn't find the installed app to launch"; logs "Launched {}" (ok) or
// the failure (error), without a component. A bundle it opened is kept (engine.launched_app), so
// that the progress can tell whether that app still runs.
base::async::Task<base::Result<std::string>> launch_installed_app(Engine& engine);

// Starts "open <target>" without waiting, its streams on /dev/null. Fails with "open {}: {}";
// a target starting with "-" is refused, since the opener would read it as an option.
base::Status open_with_system(platform::Env& env, const std::string& target);

}  // namespace installer
