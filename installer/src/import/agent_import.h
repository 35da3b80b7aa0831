#pragma once
// Importing the user's own coding-agent material: skill folders into Claude Code's skills folder,
// agent files into its agents folder (Markdown agents also into opencode's agent folder). Each
// answers one line "{name} ({count} file(s))" per item, in the order given.
#include <string>
#include <vector>

#include "base/async/task.h"
#include "base/fs/file_ops.h"
#include "base/result.h"
#include "installer/src/paths/folders.h"

namespace installer {

class Engine;

// The name an item is imported under: the last component of `source` (trailing "/" ignored)
// when it is valid UTF-8 and neither "." nor ".."; else `fallback`.
std::string import_item_name(const std::string& source, const std::string& fallback);

// Blocking: copies each source with copy_tree through `files`, stopping at the first failure (its
// text; items copied before stay). "mkdir skills: {}" / "mkdir agents: {}" when the folder
// cannot be made.
base::Result<std::vector<std::string>> import_skills(base::FileOps& files, const Paths& paths,
                                                     const std::vector<std::string>& sources);
base::Result<std::vector<std::string>> import_agents(base::FileOps& files, const Paths& paths,
                                                     const std::vector<std::string>& sources);

// The page commands: the same on the engine's folders, run on the blocking pool.
base::async::Task<base::Result<std::vector<std::string>>> import_skills_command(Engine& engine,
                                                                                std::vector<std::string> sources);
base::async::Task<base::Result<std::vector<std::string>>> import_agents_command(Engine& engine,
                                                                                std::vector<std::string> sources);

}  // namespace installer
