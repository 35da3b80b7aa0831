/*
 * Prepares the page server at start-up and sets its loops running. It picks the web folder, checks
 * that it holds an index.html, builds the meta tags that stay fixed for the launch, and records
 * the folder in the runtime's state. Only then is the shared read-only state created and handed to
 * the pool threads, so the loops never see it half built.
 */
#include "app/src/server/page_setup.h"


#include <vector>

#include "app/src/common/log.h"
#include "app/src/runtime/runtime_state.h"
#include "app/src/server/page_text.h"
#include "app/src/shell/fatal_startup.h"
#include "base/fs/atomic_file.h"
#include "base/identity.h"

namespace app {
namespace fs = std::filesystem;

base::Result<fs::path> web_bundle_dir(platform::Env& env, const base::Result<fs::path>& resource_dir) {
  // The override is taken as it is, even when resource_dir holds an error; check_web_bundle tests
  // it afterwards.
  if (auto root = env.env_var("QB_MAC_WEB_ROOT")) return fs::path(*root);
  if (!resource_dir) return base::err(resource_dir.error());
  return *resource_dir / "web";
}

base::Result<fs::path> check_web_bundle(base::FileOps& files, const fs::path& dir) {
  auto canonical = files.canonical(dir);
  if (!canonical) return base::err(fmt::format("web bundle missing ({}): {}", dir.string(), canonical.error()));
  const auto index = files.stat(*canonical / "index.html");
  if (!index || index->kind != base::FileInfo::Kind::regular) {
    return base::err(fmt::format("web bundle has no index.html at {}", canonical->string()));
  }
  return *canonical;
}

std::string build_meta_block(const std::string& page_token, const SystemFacts& facts,
                             const std::optional<std::string>& selftest, std::uint16_t runtime_port) {
  std::vector<std::string> lines;
  // The token goes in unescaped, which relies on it being plain hex digits. The facts are JSON,
  // whose quotes would end the attribute if not escaped.
  lines.push_back("<meta name=\"qb-mac-token\" content=\"" + page_token + "\">");
  lines.push_back("<meta name=\"qb-mac-system\" content=\"" + html_escape(system_facts_json(facts)) + "\">");
  lines.push_back(std::string("<meta name=\"qb-mac-version\" content=\"") + base::kAppVersion + "\">");
  if (selftest) lines.push_back("<meta name=\"qb-mac-selftest\" content=\"" + html_escape(*selftest) + "\">");
  lines.push_back("<meta name=\"qb-mac-runtime\" content=\"" + std::to_string(runtime_port) + "\">");
  std::string block;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Breaks go only between tags: two tags give "a\n  b". The end stays bare because
    // keys_meta_tag starts with its own break.
    if (i > 0) block += "\n  ";
    block += lines[i];
  }
  return block;
}

base::Result<std::shared_ptr<const PageServerState>> start_page_server(const PageSetup& setup) {
  platform::Env& env = setup.app_state->env;
  auto dir = web_bundle_dir(env, setup.resource_dir);
  if (!dir) return base::err(dir.error());
  auto canonical = check_web_bundle(env.files(), *dir);
  // The code below reads *canonical, so it depends on fatal_startup not returning.
  if (!canonical) fatal_startup(setup.app_state->env, canonical.error());

  const std::string meta =
      build_meta_block(setup.page_token, setup.app_state->facts, setup.selftest, setup.runtime->port);
  {
    std::lock_guard<std::mutex> g(setup.runtime->web_root_lock);
    setup.runtime->web_root = *canonical;
  }
  auto state = std::make_shared<const PageServerState>(PageServerState{
      *canonical, setup.page_token, meta, setup.app_state, setup.cloud, setup.runtime, setup.page_port});
  for (int i = 0; i < kPageServerThreads; ++i) {
    // Each loop occupies a pool thread until recv fails; its captured pointers keep the server and
    // state alive meanwhile.
    if (!state->route_threads->submit([server = setup.server, state] { page_server_loop(server, state); })) {
      return base::err("could not start the page server's threads");
    }
  }
  logf("serving {} on http://127.0.0.1:{}/", canonical->string(), setup.page_port);
  return std::shared_ptr<const PageServerState>(state);
}

}  // namespace app
