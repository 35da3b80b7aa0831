/*
 * Reads single components and artifacts from JSON text and compares the record, or the error
 * message, with what the reader must give. Each table pairs an input with "ok" or with a message
 * from which message_of has cut the position. Most inputs go through read_component_text, which
 * takes one component as the root of a document, while artifacts are also read on their own. The
 * last test wraps components in a manifest and uses parse_manifest, to show that a nested error
 * comes out as the manifest's own. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "installer/src/manifest/manifest_reader.h"
#include "installer/tests/manifest/manifest_docs.h"

namespace installer {
namespace {

using testing::manifest_with;
using testing::message_of;

// The component is the root of the text here, so a table row needs no manifest around it and its
// message can come only from the component's own rules.
base::Result<Component> read_component_text(const std::string& text) {
  return base::json::read_document<Component>(text);
}

// A component object holding the three required keys and `extra` members.
std::string component_with(std::string_view extra) {
  // The required keys come first and `extra` last, so a required key repeated in `extra` is the
  // second one: passing "artifacts": [] gives the duplicate field error. `extra` must bring the
  // commas between its own members but no leading one.
  std::string s = R"({"id": "c", "name": "C", "artifacts": [])";
  if (!extra.empty()) s += ", " + std::string(extra);
  return s + "}";
}

TEST(ComponentRead, OnlyTheRequiredKeysGiveEveryDefault) {
  const auto c = read_component_text(component_with(""));
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->id, "c");
  EXPECT_EQ(c->name, "C");
  EXPECT_EQ(c->tagline, "");
  EXPECT_EQ(c->description, "");
  EXPECT_EQ(c->kind, "app");
  EXPECT_FALSE(c->required);
  // "default" is the one flag here that is true when left out; the other three are false.
  EXPECT_TRUE(c->is_default);
  EXPECT_FALSE(c->background);
  EXPECT_FALSE(c->prefetch);
  EXPECT_EQ(c->priority, 50);
  EXPECT_TRUE(c->requires_ids.empty());
  // Each of these is an optional, so the condition tests whether a value is present and not what
  // it is. A stored 0 would count as present and fail the line.
  EXPECT_FALSE(c->min_ram_gb || c->min_vram_gb || c->group || c->fallback_with);
  EXPECT_EQ(c->pick, "all");
  EXPECT_TRUE(c->artifacts.empty());
  EXPECT_TRUE(c->post.empty());
  EXPECT_TRUE(c->ui.is_null());
}

// Leaving a key out and writing null are different things: null passes for the optional values
// (minRamGb, group, writeJson, timeoutSec) and for free values such as ui and merge, but fails for
// priority, pick, kind, required, requires and post, although these have defaults.
TEST(ComponentRead, ValueRulesPerKey) {
  // Integers are judged by how they are written: 7.0 and 1e1 are floating point and fail for
  // priority, whereas 8 is accepted for the f64 minRamGb. 2147483648 is one above the largest i32,
  // and -2147483648 is the smallest and passes. Key names match by exact case, so "Id" and "ID"
  // are unknown keys whose values are skipped, whatever their type. In writeJson, merge may be
  // null but must be there.
  struct Case {
    std::string extra;
    std::string message;
  } cases[] = {
      {R"("priority": 7)", "ok"},
      {R"("priority": -2147483648)", "ok"},
      {R"("priority": 7.0)", "invalid type: floating point `7.0`, expected i32"},
      {R"("priority": 1e1)", "invalid type: floating point `1e1`, expected i32"},
      {R"("priority": 2147483648)", "invalid value: integer `2147483648`, expected i32"},
      {R"("priority": null)", "invalid type: null, expected i32"},
      {R"("minRamGb": 8)", "ok"},
      {R"("minRamGb": null)", "ok"},
      {R"("minRamGb": "8")", "invalid type: string, expected f64"},
      {R"("minVramGb": 1e400)", "number out of range"},
      {R"("pick": null)", "invalid type: null, expected a string"},
      {R"("kind": null)", "invalid type: null, expected a string"},
      {R"("group": null)", "ok"},
      {R"("required": null)", "invalid type: null, expected a boolean"},
      {R"("default": 1)", "invalid type: integer `1`, expected a boolean"},
      {R"("requires": null)", "invalid type: null, expected a sequence"},
      {R"("requires": ["a", null])", "invalid type: null, expected a string"},
      {R"("post": null)", "invalid type: null, expected a sequence"},
      {R"("ui": 5)", "ok"},
      {R"("ui": "text")", "ok"},
      {R"("ui": [1, {"a": null}])", "ok"},
      {R"("ui": null)", "ok"},
      {R"("ui": {}, "ui": {})", "duplicate field `ui`"},
      {R"("Id": "other", "ID": 5, "whatever": {"id": [1, 2]})", "ok"},
      {R"("artifacts": [])", "duplicate field `artifacts`"},
      {R"("post": [{"label": "a", "label": "b"}])", "duplicate field `label`"},
      {R"("post": [{"run": []}])", "missing field `label`"},
      {R"("post": [{"label": "a", "writeJson": null}])", "ok"},
      {R"("post": [{"label": "a", "writeJson": {"path": "p"}}])", "missing field `merge`"},
      {R"("post": [{"label": "a", "writeJson": {"merge": {}}}])", "missing field `path`"},
      {R"("post": [{"label": "a", "writeJson": {"path": "p", "merge": null}}])", "ok"},
      {R"("post": [{"label": "a", "writeJson": 3}])", "invalid type: integer `3`, expected struct WriteJson"},
      {R"("post": [{"label": "a", "timeoutSec": -1}])", "invalid value: integer `-1`, expected u64"},
      {R"("post": [{"label": "a", "timeoutSec": null, "unknown": {"x": [true]}}])", "ok"},
      {R"("post": [null])", "invalid type: null, expected struct PostStep"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of(read_component_text(component_with(c.extra))), c.message) << c.extra;
  }

  // The table sees no more than "ok", so this checks the values stored for some accepted inputs:
  // the lower i32 bound, an integer read as a double, and null read as no group.
  const auto c = read_component_text(component_with(R"("priority": -2147483648, "minRamGb": 8, "group": null,
      "ui": {"lane": "fast", "lane": "slow", "n": 3})"));
  ASSERT_TRUE(c.ok()) << c.error();
  // The literal 2147483648 does not fit an int, so it is negated in a wider type and compared by
  // value.
  EXPECT_EQ(c->priority, -2147483648);
  EXPECT_EQ(c->min_ram_gb, 8.0);
  EXPECT_FALSE(c->group);
  // Inside a free value a repeated key is no error and the later one wins: "slow" replaces "fast".
  // Repeating ui itself is rejected in the table above.
  EXPECT_EQ(c->ui.dump(), R"({"lane":"slow","n":3})");
}

// When several required keys are absent, the message names the first in the order id, name,
// artifacts: {"artifacts": []} lacks id and name and reports id. An artifact checks file before
// method in the same way. A key that is present with null is a type error, not a missing field.
TEST(ComponentRead, RequiredKeysAreCheckedInDeclarationOrder) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {R"({"id": "c", "name": "C"})", "missing field `artifacts`"},
      {R"({"name": "C"})", "missing field `id`"},
      {R"({"artifacts": []})", "missing field `id`"},
      {R"({"ID": "c", "name": "C", "artifacts": []})", "missing field `id`"},
      {R"({"id": "c", "artifacts": []})", "missing field `name`"},
      {R"({"id": "c", "name": "C", "artifacts": [{"method": "dmg"}]})", "missing field `file`"},
      {R"({"id": "c", "name": "C", "artifacts": [{"file": "f"}]})", "missing field `method`"},
      {R"({"id": "c", "name": "C", "artifacts": [{}]})", "missing field `file`"},
      {R"({"id": "c", "name": "C", "artifacts": null})", "invalid type: null, expected a sequence"},
      {R"([])", "invalid length 0, expected struct Component with 19 elements"},
      {R"(null)", "invalid type: null, expected struct Component"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(read_component_text(c.text)), c.message) << c.text;
}

// An artifact's size is an optional u64: null passes, and so does 18446744073709551615, the
// largest u64, while -1 and 1.5 do not. The method is read as a plain string, so "anything" passes
// here.
TEST(ArtifactRead, ValueRulesPerKey) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {R"({"file": "f", "method": "dmg", "size": 0})", "ok"},
      {R"({"file": "f", "method": "dmg", "size": null})", "ok"},
      {R"({"file": "f", "method": "dmg", "size": 18446744073709551615})", "ok"},
      {R"({"file": "f", "method": "dmg", "size": -1})", "invalid value: integer `-1`, expected u64"},
      {R"({"file": "f", "method": "dmg", "size": 1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"file": "f", "method": "dmg", "approxSize": 1e3})", "invalid type: floating point `1e3`, expected u64"},
      {R"({"file": "f", "method": "anything"})", "ok"},
      {R"({"file": "f", "method": "dmg", "mirrors": ["", "m"], "url": null, "x-extra": [{}]})", "ok"},
      {R"({"file": "f", "method": "dmg", "mirrors": null})", "invalid type: null, expected a sequence"},
      {R"({"file": null, "method": "dmg"})", "invalid type: null, expected a string"},
      {R"({"file": "f", "method": "dmg", "label": "a", "label": "b"})", "duplicate field `label`"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(base::json::read_document<Artifact>(c.text)), c.message) << c.text;

  // Size 0 and size null must stay apart: 0 is a known size, null is none. An empty optional does
  // not equal 0u, so the first check also proves that a value is present.
  const auto a = base::json::read_document<Artifact>(R"({"file": "f", "method": "dmg", "size": 0})");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->size, 0u);
  EXPECT_FALSE(a->approx_size);
  const auto n = base::json::read_document<Artifact>(R"({"file": "f", "method": "dmg", "size": null})");
  ASSERT_TRUE(n.ok());
  EXPECT_FALSE(n->size);
}

// A record may also be written as an array of its values in declaration order. Trailing values
// with defaults may be left out, but an array that ends before a required value, or runs past the
// last, fails with a length message.
TEST(ComponentRead, ArrayFormsOfTheFourRecords) {
  // The array is left open on purpose so that each case can append to it and close it. Its last
  // value is artifacts, at index 16 counted from zero; post and ui would follow, which makes 19.
  const std::string seventeen =
      R"(["c", "C", "t", "d", "runtime", true, false, true, true, 3, ["b"], 8, null, "g", "first", "fb", [])";
  {
    const auto c = read_component_text(seventeen + "]");
    ASSERT_TRUE(c.ok()) << c.error();
    const auto o = read_component_text(R"({"id": "c", "name": "C", "tagline": "t", "description": "d",
        "kind": "runtime", "required": true, "default": false, "background": true, "prefetch": true,
        "priority": 3, "requires": ["b"], "minRamGb": 8, "minVramGb": null, "group": "g", "pick": "first",
        "fallbackWith": "fb", "artifacts": []})");
    ASSERT_TRUE(o.ok()) << o.error();
    // Comparing with the object form ties positions to keys: with required true and default false,
    // for example, swapping those two would show.
    EXPECT_EQ(*c, *o);
    EXPECT_TRUE(c->post.empty());
    EXPECT_TRUE(c->ui.is_null());
  }
  EXPECT_EQ(message_of(read_component_text(seventeen + R"(, [], {"lane": "x"}])")), "ok");
  EXPECT_EQ(message_of(read_component_text(R"(["c", "C", "t", "d", "runtime", true, false, true, true, 3, ["b"], 8, null, "g", "first", "fb"])")),
            "invalid length 16, expected struct Component with 19 elements");
  // The length in the message is the index of the first required value that is absent, not the
  // number given. Two values are given here, but tagline to fallbackWith have defaults, so the
  // reader gets as far as artifacts at index 16.
  EXPECT_EQ(message_of(read_component_text(R"(["c", "C"])")),
            "invalid length 16, expected struct Component with 19 elements");
  // With too many values the message gives the number found: seventeen plus three is 20.
  EXPECT_EQ(message_of(read_component_text(seventeen + R"(, [], null, 1])")),
            "invalid length 20, expected struct Component with 19 elements");

  // The same rule one level down. An artifact's method sits at index 6, so one value and six
  // values both report 6. A step requires just its label, so ["step"] is enough, and a writeJson
  // array needs both its values.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {R"({"id": "c", "name": "C", "artifacts": [["f", null, [], null, null, null, "dmg"]]})", "ok"},
      {R"({"id": "c", "name": "C", "artifacts": [["f", null, [], null, null, null]]})",
       "invalid length 6, expected struct Artifact with 11 elements"},
      {R"({"id": "c", "name": "C", "artifacts": [["f"]]})", "invalid length 6, expected struct Artifact with 11 elements"},
      {R"({"id": "c", "name": "C", "artifacts": [["f", null, [], null, null, null, "dmg", null, [], null, null, 0]]})",
       "invalid length 12, expected struct Artifact with 11 elements"},
      {R"({"id": "c", "name": "C", "artifacts": [], "post": [["step"]]})", "ok"},
      {R"({"id": "c", "name": "C", "artifacts": [], "post": [[]]})", "invalid length 0, expected struct PostStep with 8 elements"},
      {R"({"id": "c", "name": "C", "artifacts": [], "post": [["s", null, [], false, null, 5, ["p", {"a": 1}], true]]})", "ok"},
      {R"({"id": "c", "name": "C", "artifacts": [], "post": [["s", null, [], false, null, 5, ["p"]]]})",
       "invalid length 1, expected struct WriteJson with 2 elements"},
      {R"({"id": "c", "name": "C", "artifacts": [], "post": [["s", null, [], false, null, 5, ["p", 1, 2]]]})",
       "invalid length 3, expected struct WriteJson with 2 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(read_component_text(c.text)), c.message) << c.text;

  const auto s = read_component_text(
      R"({"id": "c", "name": "C", "artifacts": [], "post": [["s", "macos", ["x", "-y"], true, "http://h", 5, ["p", {"a": 1}], true]]})");
  ASSERT_TRUE(s.ok()) << s.error();
  // The reference points into `s`, which must outlive it.
  const PostStep& step = s->post.at(0);
  EXPECT_EQ(step.label, "s");
  EXPECT_EQ(step.os, "macos");
  EXPECT_EQ(step.run, (std::vector<std::string>{"x", "-y"}));
  EXPECT_TRUE(step.elevated);
  EXPECT_EQ(step.health, "http://h");
  EXPECT_EQ(step.timeout_sec, 5u);
  ASSERT_TRUE(step.write_json);
  EXPECT_EQ(step.write_json->path, "p");
  EXPECT_EQ(step.write_json->merge.dump(), R"({"a":1})");
  EXPECT_TRUE(step.optional);
}

TEST(ComponentRead, AFailureInsideAComponentFailsTheWholeManifest) {
  // Both components have the id "c" and the manifest still reads: reading does not ask for unique
  // ids.
  const auto ok = parse_manifest(manifest_with("", component_with("") + ", " + component_with(R"("priority": 1)")));
  ASSERT_TRUE(ok.ok()) << ok.error();
  ASSERT_EQ(ok->components.size(), 2u);
  EXPECT_EQ(ok->components[1].priority, 1);
  // A component has no "size" key, so that member is skipped and the error comes from the priority
  // after it.
  EXPECT_EQ(message_of(parse_manifest(manifest_with("", component_with("") + ", " + component_with(R"("size": 1, "priority": 1.5)")))),
            "invalid type: floating point `1.5`, expected i32");
  EXPECT_EQ(message_of(parse_manifest(manifest_with("", "{\"id\": \"c\"}"))), "missing field `name`");
  // The extra member lands after the components array that manifest_with writes, so it is the
  // second one.
  EXPECT_EQ(message_of(parse_manifest(manifest_with("\"components\": []"))), "duplicate field `components`");
}

}  // namespace
}  // namespace installer
