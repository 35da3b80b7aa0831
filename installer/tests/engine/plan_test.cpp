/*
 * Checks how wanted ids become an install order. resolve_selection adds required components and
 * whatever the chosen ones require, then orders them; core_set picks from that plan the part that
 * counts as foreground, and core_first moves this part to the front without reordering either
 * group.
 */
#include "installer/src/engine/plan.h"

#include <gtest/gtest.h>

#include "installer/tests/support/engine_fixture.h"

namespace installer {
namespace {

using installertest::artifact;
using installertest::component;
using installertest::manifest_of;
using Ids = std::vector<std::string>;

// Overwrites both flags, so leaving out background makes the component a foreground one whatever
// it was before.
Component with(Component c, bool required, bool background = false) {
  c.required = required;
  c.background = background;
  return c;
}

TEST(ResolveSelection, OrdersByPriorityThenManifestPositionWithEachAfterWhatItRequires) {
  struct Case {
    const char* name;
    std::vector<Component> components;
    Ids wanted;
    Ids plan;
  } cases[] = {
      {"a requirement with a higher priority number still comes first",
       {component("a", {}, 90), component("b", {"a"}, 10)}, {"b"}, {"a", "b"}},
      {"equal priorities keep manifest order; a lower number wins over position",
       {component("x"), component("y"), component("z", {}, 5)}, {"y", "x", "z"}, {"z", "x", "y"}},
      {"a cycle yields both, the one that sorts first first",
       {component("p", {"q"}, 20), component("q", {"p"}, 30)}, {"q"}, {"p", "q"}},
      {"required components are planned without being wanted",
       {with(component("core"), true), component("extra")}, {}, {"core"}},
      {"unknown wanted ids and unknown requirements are dropped and block nothing",
       {component("a", {"ghost"})}, {"nope", "a"}, {"a"}},
      {"wanted twice is planned once", {component("a"), component("b")}, {"b", "a", "b"}, {"a", "b"}},
      {"a component waits for its requirement even when it sorts earlier",
       {component("app", {"runtime"}, 1), component("runtime", {}, 99), component("tool", {}, 50)},
       {"app", "tool"}, {"tool", "runtime", "app"}},
  };
  // In the last case app sorts first but is blocked by runtime, so tool (50) goes ahead of runtime
  // (99), and app follows once runtime is planned.
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_selection(manifest_of(c.components), c.wanted), c.plan) << c.name;
  }
}

TEST(ResolveSelection, FollowsAChainOfRequirementsThirtyThreeLevelsDeep) {
  std::vector<Component> chain;
  // Forty links are more than the resolver follows, so the plan ends at its depth limit, c0 to
  // c32, and not at the end of the chain.
  for (int i = 0; i < 40; ++i) chain.push_back(component("c" + std::to_string(i), {"c" + std::to_string(i + 1)}));
  const Ids plan = resolve_selection(manifest_of(chain), {"c0"});
  ASSERT_EQ(plan.size(), 33u);
  // c32 requires c33, which was cut off: it does not hold c32 back, so the chain is planned deepest first.
  EXPECT_EQ(plan.front(), "c32");
  EXPECT_EQ(plan.back(), "c0");
}

TEST(CoreSet, HoldsTheForegroundComponentsAndEverythingTheyRequireBackgroundOrNot) {
  const Manifest m = manifest_of({component("app", {"runtime"}), with(component("runtime"), false, true),
                                  with(component("models", {}), false, true), component("loop", {"loop"})});
  const Ids plan = resolve_selection(m, {"models", "app", "loop"});
  const auto core = core_set(m, plan);
  EXPECT_EQ(core, (std::set<std::string>{"app", "loop", "runtime"}));
  // runtime is core despite its background flag because app requires it; models is required by
  // nothing and moves behind loop, whose requirement on itself does not block it.
  EXPECT_EQ(core_first(plan, core), (Ids{"runtime", "app", "loop", "models"}));
}

}  // namespace
}  // namespace installer
