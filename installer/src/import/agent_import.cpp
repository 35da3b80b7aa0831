/*
 * Copies chosen skills and agents into their folders under `paths.claude` and answers one line per
 * source with its file count. Each import first makes its target folder, then takes the sources in
 * order: derive a name from the path, copy the tree under that name, record the line. The command
 * variants wrap the same work in a job for the run time's blocking pool, so file copying doesn't
 * hold up the engine's tasks.
 */
#include "installer/src/import/agent_import.h"

#include <filesystem>

#include "base/text/strings.h"
#include "base/text/utf8.h"
#include "installer/src/engine/engine.h"
#include "installer/src/import/copy_tree.h"

namespace installer {
namespace {

namespace fs = std::filesystem;

std::string item_line(const std::string& name, std::uint64_t count) {
  return name + " (" + std::to_string(count) + " file(s))";
}

// A regular file (links followed) named *.md in any letter case.
bool is_markdown_file(base::FileOps& files, const std::string& source) {
  if (auto info = files.stat(source); !info || info->kind != base::FileInfo::Kind::regular) return false;
  const std::string ext = fs::path(source).extension().string();
  // A file named just ".md" has no extension by the standard library's rules, so it doesn't count
  // as markdown.
  return ext.size() == 3 && base::iequals_ascii(ext, ".md");
}

// Keeps the original error code and puts the folder's short name in front of the message, as in
// "mkdir skills: ...".
base::Status make_dir(base::FileOps& files, const fs::path& dir, const std::string& what) {
  if (auto s = files.create_dirs(dir, 0777); !s) return base::err(s.code(), "mkdir " + what + ": " + s.error());
  return base::ok_status();
}

}  // namespace

// Takes the last path component after dropping trailing slashes: "/a/tool//" gives "tool", while
// "/" leaves nothing and gives the fallback. A name that isn't valid UTF-8 also gives the
// fallback, since it goes into the answered text line.
std::string import_item_name(const std::string& source, const std::string& fallback) {
  std::string_view s(source);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  const auto slash = s.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? s : s.substr(slash + 1);
  // "." and ".." name no item of their own, and would put the copy outside the target folder.
  if (name.empty() || name == "." || name == ".." || !base::is_valid_utf8(name)) return fallback;
  return std::string(name);
}

base::Result<std::vector<std::string>> import_skills(base::FileOps& files, const Paths& paths,
                                                     const std::vector<std::string>& sources) {
  const fs::path dest = fs::path(paths.claude) / "skills";
  if (auto s = make_dir(files, dest, "skills"); !s) return s.failure();
  std::vector<std::string> lines;
  for (const auto& source : sources) {
    const std::string name = import_item_name(source, "imported-skill");
    auto count = copy_tree(files, source, (dest / name).string());
    // The first failed copy ends the import with its error; sources copied before it stay in
    // place, but their lines aren't returned.
    if (!count) return count.failure();
    lines.push_back(item_line(name, *count));
  }
  return lines;
}

base::Result<std::vector<std::string>> import_agents(base::FileOps& files, const Paths& paths,
                                                     const std::vector<std::string>& sources) {
  const fs::path dest = fs::path(paths.claude) / "agents";
  if (auto s = make_dir(files, dest, "agents"); !s) return s.failure();
  const fs::path opencode = fs::path(paths.home) / ".config" / "opencode" / "agent";
  std::vector<std::string> lines;
  for (const auto& source : sources) {
    const std::string name = import_item_name(source, "imported-agent");
    auto count = copy_tree(files, source, (dest / name).string());
    if (!count) return count.failure();
    // Only a source that is itself a markdown file also goes to opencode; a folder of agents is
    // copied to `dest` alone.
    if (is_markdown_file(files, source)) {
      // opencode's copy is a courtesy: when it cannot be made, the import still stands.
      if (files.create_dirs(opencode, 0777)) (void)copy_file_contents(files, source, opencode / name);
    }
    lines.push_back(item_line(name, *count));
  }
  return lines;
}

base::async::Task<base::Result<std::vector<std::string>>> import_skills_command(Engine& engine,
                                                                                std::vector<std::string> sources) {
  // The job owns its sources and a snapshot of the paths, so later changes to the engine's paths
  // don't reach a running import. The environment is held by reference and must outlive the job.
  auto job = [&env = engine.env, paths = paths_snapshot(engine), sources = std::move(sources)] {
    return import_skills(env.files(), paths, sources);
  };
  co_return co_await engine.runtime.blocking(std::move(job));
}

base::async::Task<base::Result<std::vector<std::string>>> import_agents_command(Engine& engine,
                                                                                std::vector<std::string> sources) {
  auto job = [&env = engine.env, paths = paths_snapshot(engine), sources = std::move(sources)] {
    return import_agents(env.files(), paths, sources);
  };
  co_return co_await engine.runtime.blocking(std::move(job));
}

}  // namespace installer
