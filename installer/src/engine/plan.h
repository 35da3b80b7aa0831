#pragma once
// The install plan: which components are installed and in which order. The required components
// and the chosen ones with everything they require (followed 33 levels deep), ordered by
// priority, then manifest position, each after its requirements where a cycle allows it; then
// the core set (what must be ready before the app can be opened) and the order core first.
// Pure functions of the manifest; the page's resolveSelection follows the same rules.
#include <set>
#include <string>
#include <vector>

#include "installer/src/manifest/manifest.h"

namespace installer {

// The component ids to install, in install order; unknown ids are dropped.
std::vector<std::string> resolve_selection(const Manifest& manifest, const std::vector<std::string>& wanted);

// The walk behind resolve_selection: appends `id` (when known, not yet there and `depth` <= 32)
// and then what it requires.
void collect_requirements(const Manifest& manifest, const std::string& id, std::vector<std::string>& needed,
                          int depth);

// Inserts `id` and, when it was new, what it requires (no depth bound: the set ends cycles).
void add_with_requires(const Manifest& manifest, const std::string& id, std::set<std::string>& core);

// The plan's components that are not background, with everything they require.
std::set<std::string> core_set(const Manifest& manifest, const std::vector<std::string>& plan);

// The plan with its core components first, each part in plan order.
std::vector<std::string> core_first(const std::vector<std::string>& plan, const std::set<std::string>& core);

}  // namespace installer
