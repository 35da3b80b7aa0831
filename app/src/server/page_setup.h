#pragma once
// The window setup's first steps: find and check the web bundle, build the meta block and the
// page server's state, store the web root for the runtime, start the six page-server threads.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/src/server/page_server.h"
#include "base/http/server.h"
#include "base/fs/file_ops.h"
#include "base/result.h"
#include "platform/env/env.h"

namespace app {

inline constexpr int kPageServerThreads = 6;

struct PageSetup {
  std::string page_token;
  std::optional<std::string> selftest;  // the self-test value, when there is one
  std::shared_ptr<AppState> app_state;
  std::shared_ptr<CloudContext> cloud;
  std::shared_ptr<RuntimeState> runtime;
  std::shared_ptr<base::http::Server> server;
  std::uint16_t page_port = 0;
  // The app's resource folder as the shell gives it, or the shell's reason why it cannot.
  base::Result<std::filesystem::path> resource_dir = base::err("no resource folder");
};

// QB_MAC_WEB_ROOT when set (used as given), else "<resource folder>/web"; the resource folder's
// error when neither can be formed.
base::Result<std::filesystem::path> web_bundle_dir(platform::Env& env,
                                                   const base::Result<std::filesystem::path>& resource_dir);

// The canonical bundle folder, or the fatal message: "web bundle missing (<dir>): <error>" or
// "web bundle has no index.html at <canonical dir>".
base::Result<std::filesystem::path> check_web_bundle(base::FileOps& files, const std::filesystem::path& dir);

// The meta tags of index.html, joined by a line feed and two spaces.
std::string build_meta_block(const std::string& page_token, const SystemFacts& facts,
                             const std::optional<std::string>& selftest, std::uint16_t runtime_port);

// Runs the steps; a fatal web bundle ends the process through fatal_startup. The error is a
// setup error (no resource folder). Main thread.
base::Result<std::shared_ptr<const PageServerState>> start_page_server(const PageSetup& setup);

}  // namespace app
