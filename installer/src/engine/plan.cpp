/*
 * Works out the install order in steps that feed each other: resolve_selection gathers the needed
 * ids and sorts them, core_set walks requirements again from the plan's non-background components,
 * and core_first splits the plan by that set. An id that find_component does not know ends its
 * branch of either walk.
 */
#include "installer/src/engine/plan.h"

#include <algorithm>

namespace installer {
namespace {

constexpr int kMaxDepth = 32;

bool contains(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

}  // namespace

void collect_requirements(const Manifest& manifest, const std::string& id, std::vector<std::string>& needed,
                          int depth) {
  if (depth > kMaxDepth || contains(needed, id)) return;
  const Component* c = find_component(manifest, id);
  if (!c) return;
  // Added before the recursion, so a cycle that leads back here finds the id and stops.
  needed.push_back(id);
  for (const auto& r : c->requires_ids) collect_requirements(manifest, r, needed, depth + 1);
}

std::vector<std::string> resolve_selection(const Manifest& manifest, const std::vector<std::string>& wanted) {
  std::vector<std::string> needed;
  for (const auto& c : manifest.components) {
    if (c.required) collect_requirements(manifest, c.id, needed, 0);
  }
  for (const auto& id : wanted) collect_requirements(manifest, id, needed, 0);

  // Pairs the manifest position, which breaks priority ties, with a pointer into `manifest`, which
  // must stay unchanged meanwhile.
  std::vector<std::pair<std::size_t, const Component*>> pending;
  for (std::size_t i = 0; i < manifest.components.size(); ++i) {
    if (contains(needed, manifest.components[i].id)) pending.emplace_back(i, &manifest.components[i]);
  }
  std::stable_sort(pending.begin(), pending.end(), [](const auto& a, const auto& b) {
    if (a.second->priority != b.second->priority) return a.second->priority < b.second->priority;
    return a.first < b.first;
  });

  std::vector<std::string> plan;
  // Each round takes the first ready entry, searching from the front again. With A (priority 1)
  // requiring B (2), and C (3) free, A is blocked and B goes; then A goes ahead of C: B, A, C.
  while (!pending.empty()) {
    // A requirement outside the needed list never blocks; with none ready (a cycle) the first goes.
    const auto ready = std::find_if(pending.begin(), pending.end(), [&](const auto& entry) {
      return std::all_of(entry.second->requires_ids.begin(), entry.second->requires_ids.end(),
                         [&](const std::string& r) { return contains(plan, r) || !contains(needed, r); });
    });
    const auto pick = ready == pending.end() ? pending.begin() : ready;
    plan.push_back(pick->second->id);
    pending.erase(pick);
  }
  return plan;
}

void add_with_requires(const Manifest& manifest, const std::string& id, std::set<std::string>& core) {
  // An unknown id stays in the set, unlike in collect_requirements; core_first only looks up ids
  // of the plan, so it adds nothing there.
  if (!core.insert(id).second) return;
  const Component* c = find_component(manifest, id);
  if (!c) return;
  for (const auto& r : c->requires_ids) add_with_requires(manifest, r, core);
}

std::set<std::string> core_set(const Manifest& manifest, const std::vector<std::string>& plan) {
  std::set<std::string> core;
  for (const auto& id : plan) {
    const Component* c = find_component(manifest, id);
    // A background component still becomes core when a non-background one requires it.
    if (c && !c->background) add_with_requires(manifest, id, core);
  }
  return core;
}

// Requirements still come first where the plan had them so: those of a core component are core
// too.
std::vector<std::string> core_first(const std::vector<std::string>& plan, const std::set<std::string>& core) {
  std::vector<std::string> order;
  for (const auto& id : plan) {
    if (core.count(id)) order.push_back(id);
  }
  for (const auto& id : plan) {
    if (!core.count(id)) order.push_back(id);
  }
  return order;
}

}  // namespace installer
