/*
 * Runs the installer in a terminal from start to exit code: it gathers manifest, payload and
 * terminal, builds the engine from them, then blocks until the run ends.
 */
#include <iostream>

#include "installer/src/headless/headless_run.h"
#include "installer/src/manifest/embedded_manifest.h"
#include "platform/system/terminal.h"

namespace installer {

int headless_main(const std::vector<std::string>& args) {
  platform::Env& env = platform::system_env();
  Manifest manifest = load_embedded_manifest();
  // Reads the title from the manifest, so it must come before the manifest is moved into `deps`.
  PayloadLocations payload = locate_payload(env, installer_title(manifest));
  base::async::TaskRunner runtime;
  HeadlessDeps deps{runtime,
                    env,
                    std::move(manifest),
                    std::move(payload),
                    HeadlessTerminal{std::cin, std::cout, std::cerr, platform::is_terminal(1), platform::is_terminal(0),
                                     platform::watch_interrupts, platform::interrupted},
                    true};
  auto built = build_headless_engine(deps);
  if (!built) {
    std::cerr << "  " << built.error() << "\n";
    std::cerr.flush();
    return 1;
  }
  auto run = run_headless(args, deps, std::move(*built));
  auto code = runtime.block_on(std::move(run));
  // A run that ends in a failure instead of a code exits with 1, as a failed engine build does.
  return code.ok() ? *code : 1;
}

}  // namespace installer
