/*
 * Drives parse_manifest with whole manifest texts and checks the records it returns or the message
 * it fails with. Most texts come from manifest_with, which supplies the four required root keys
 * and appends further members, so a row shows just what it is about. The tests go from defaults
 * and rejected input to stored values, then to records written as arrays, the nesting limit and
 * error positions. The last two call manifest_field_id and collect_string_map directly. Expected
 * records are often written as positional lists, which depend on the order in which the fields are
 * declared.
 */
#include "installer/src/manifest/manifest_reader.h"

#include <gtest/gtest.h>

#include "installer/tests/manifest/manifest_docs.h"

namespace installer {
namespace {

using testing::manifest_with;
using testing::message_of;

TEST(ManifestRead, MinimalDocumentTakesEveryDefault) {
  const auto m = parse_manifest(manifest_with(""));
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->schema, 1u);
  EXPECT_EQ(m->release, "");
  // Edition and arch are not in the text, so they stand here as an empty string and an empty list.
  EXPECT_EQ(m->platform, (Platform{"mac-m1", "Q", "", "macos", {}, "M1+"}));
  EXPECT_TRUE(m->brand.is_null());
  EXPECT_EQ(m->remote.base, "https://feed.example/");
  EXPECT_EQ(m->remote.manifest, "manifest.json");
  EXPECT_EQ(m->remote.timeout_ms, 1500u);
  EXPECT_EQ(m->requirements, Requirements{});
  // Comparing with Requirements{} alone would hold whatever the defaults were; this line shows
  // that these fields start out empty.
  EXPECT_FALSE(m->requirements.min_ram_gb || m->requirements.apple_gen_max || m->requirements.gpu);
  EXPECT_TRUE(m->locations.empty());
  EXPECT_TRUE(m->components.empty());
  EXPECT_EQ(m->launch, Launch{});
  // As with the requirements, this looks at the default values themselves and not just at equality
  // with a default record.
  EXPECT_TRUE(m->launch.label.empty() && m->launch.macos_paths.empty() && !m->launch.url);
  EXPECT_TRUE(m->keys.providers.empty() && m->keys.stores.empty());
  EXPECT_FALSE(m->mission.has_value());
  EXPECT_TRUE(m->engage.is_null());
}

// Reading stops at the first problem in the text. {"schema": 1.0, "platform": {}} reports the
// schema's type and never gets to the empty platform. Absent keys are looked for after the
// members, in declaration order: with platform and remote both missing, platform is named.
TEST(ManifestRead, RootRulesFailTheWholeDocumentWithTheirMessage) {
  // A complete platform, so that the rows using it fail for the one thing they change.
  const std::string platform = R"({"id": "p", "name": "P", "os": "macos", "channel": "c"})";
  // A repeated known key is reported before its value is read: the row with the second "release"
  // has no value after the colon and still gives the duplicate error. Unknown keys may repeat.
  // 4294967296 is one above the largest u32. Null fails for launch, keys, requirements and
  // locations, which may be left out but are not optional values.
  struct Case {
    std::string text;
    // Skipped values are still checked: bad UTF-8 and 1e400 fail even under an unknown key.
    // \xed\xa0\x80 is an encoded surrogate, which UTF-8 does not allow. 1e400 is too large for a
    // double and fails, while 1e-400 is merely too small and passes. White space may follow the
    // document, but a second value, a letter or a comment may not, and a byte order mark in front
    // is rejected.
    std::string message;
  } cases[] = {
      {R"({"schema": 1, "platform": )" + platform + R"(, "components": []})", "missing field `remote`"},
      {R"({"schema": 1, "components": []})", "missing field `platform`"},
      {R"({"platform": )" + platform + R"(, "remote": {"base": "b"}, "components": []})", "missing field `schema`"},
      {R"({"schema": 1, "platform": )" + platform + R"(, "remote": {"base": "b"}})", "missing field `components`"},
      {R"({"Schema": 1, "platform": )" + platform + R"(, "remote": {"base": "b"}, "components": []})",
       "missing field `schema`"},
      {manifest_with(R"("schema": 1)"), "duplicate field `schema`"},
      {manifest_with(R"("brand": {}, "brand": {})"), "duplicate field `brand`"},
      {manifest_with(R"("release": "a", "release": )"), "duplicate field `release`"},
      {manifest_with(R"("unknown": 1, "unknown": [2])"), "ok"},
      {R"({"schema": 1.0, "platform": {}})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"schema": 1e0})", "invalid type: floating point `1e0`, expected u32"},
      {R"({"schema": -1})", "invalid value: integer `-1`, expected u32"},
      {R"({"schema": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"schema": null})", "invalid type: null, expected u32"},
      {R"({"schema": "1"})", "invalid type: string, expected u32"},
      {manifest_with(R"("release": null)"), "invalid type: null, expected a string"},
      {manifest_with(R"("launch": null)"), "invalid type: null, expected struct Launch"},
      {manifest_with(R"("keys": null)"), "invalid type: null, expected struct KeysConfig"},
      {manifest_with(R"("requirements": null)"), "invalid type: null, expected struct Requirements"},
      {manifest_with(R"("requirements": "none")"), "invalid type: string, expected struct Requirements"},
      {manifest_with(R"("mission": 1)"), "invalid type: integer `1`, expected struct MissionCfg"},
      {manifest_with(R"("mission": {"api": 5})"), "invalid type: integer `5`, expected a string"},
      {manifest_with(R"("locations": null)"), "invalid type: null, expected a map"},
      {manifest_with(R"("locations": {"models": null})"), "invalid type: null, expected a string"},
      {manifest_with(R"("locations": [])"), "invalid type: sequence, expected a map"},
      {manifest_with(R"("keys": {"stores": [{"dir": "d"}]})"), "missing field `format`"},
      {manifest_with(R"("keys": {"stores": {}})"), "invalid type: map, expected a sequence"},
      {manifest_with(R"("keys": {"providers": null})"), "invalid type: null, expected a sequence"},
      {manifest_with(R"("remote": {"base": "b"})"), "duplicate field `remote`"},
      {R"({"schema": 1, "platform": )" + platform +
           R"(, "remote": {"base": "b", "timeoutMs": null}, "components": []})",
       "invalid type: null, expected u64"},
      {R"({"schema": 1, "platform": )" + platform +
           R"(, "remote": {"base": "b", "timeoutMs": 1500.5}, "components": []})",
       "invalid type: floating point `1500.5`, expected u64"},
      {R"({"schema": 1, "platform": )" + platform + R"(, "remote": {"manifest": "m"}, "components": []})",
       "missing field `base`"},
      {R"({"schema": 1, "platform": {"id": "p", "name": "P", "os": "macos"}, "remote": {"base": "b"}, "components": []})",
       "missing field `channel`"},
      {"null", "invalid type: null, expected struct Manifest"},
      {"\"manifest\"", "invalid type: string, expected struct Manifest"},
      {"", "EOF while parsing a value"},
      {" \n\t ", "EOF while parsing a value"},
      {"\xef\xbb\xbf" + manifest_with(""), "expected value"},
      {manifest_with("") + " \n\r\t", "ok"},
      {manifest_with("") + "\n{}", "trailing characters"},
      {manifest_with("") + " x", "trailing characters"},
      {manifest_with("") + "\n// comment", "trailing characters"},
      {manifest_with("\"release\": \"r\xe9\""), "invalid UTF-8 in string"},
      {manifest_with("\"skipped\": {\"deep\": [\"\xed\xa0\x80\"]}"), "invalid UTF-8 in string"},
      {manifest_with("\"brand\": {\"t\": \"\xc3\xa9\"}"), "ok"},
      {manifest_with(R"("skipped": [1e400])"), "number out of range"},
      {manifest_with(R"("brand": {"big": 1e400})"), "number out of range"},
      {manifest_with(R"("brand": {"tiny": 1e-400})"), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(parse_manifest(c.text)), c.message) << c.text;
}

TEST(ManifestRead, ReadsTheValuesItIsGiven) {
  {
    // The members are deliberately out of declaration order (arch before edition, timeoutMs before
    // base, release after components), so this shows that values are placed by key.
    const auto m = parse_manifest(R"({"schema": 7, "platform": {"id": "p", "name": "P", "os": "macos",
        "channel": "c", "arch": ["aarch64", "x86_64"], "edition": "E"},
        "remote": {"timeoutMs": 2500, "base": "b", "manifest": "live.json"}, "components": [],
        "release": "2026.1", "brand": {"installerName": "Setup", "n": [1, -2, 2.5]}, "engage": [true]})");
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(m->schema, 7u);
    EXPECT_EQ(m->release, "2026.1");
    EXPECT_EQ(m->platform, (Platform{"p", "P", "E", "macos", {"aarch64", "x86_64"}, "c"}));
    EXPECT_EQ(m->remote, (Remote{"b", "live.json", 2500}));
    // A free value keeps its numbers as written: 1 and -2 stay integers beside 2.5.
    EXPECT_EQ(m->brand.dump(), R"({"installerName":"Setup","n":[1,-2,2.5]})");
    EXPECT_EQ(m->engage.dump(), "[true]");
  }
  {
    // Null for appleGenMax and mission has to read the same as leaving them out.
    const auto m = parse_manifest(manifest_with(R"("requirements": {"appleGenMax": null, "minRamGb": 8},
        "locations": {"b": "x", "a": "y", "b": "z"}, "mission": null)"));
    ASSERT_TRUE(m.ok()) << m.error();
    Requirements want;
    want.min_ram_gb = 8.0;
    EXPECT_EQ(m->requirements, want);
    // "b" is given twice and the later "z" wins. Unlike a record's field, a map key may repeat.
    EXPECT_EQ(m->locations, (StringMap{{"a", "y"}, {"b", "z"}}));
    // The map is sorted by key, so "a" comes first although the text starts with "b".
    EXPECT_EQ(m->locations.begin()->first, "a");
    EXPECT_FALSE(m->mission.has_value());
  }
  {
    // Sets each field of these records to a value that can be told apart from its default, so a
    // field that was not stored would show in the comparisons below.
    const auto m = parse_manifest(manifest_with(R"("requirements": {"minRamGb": 8.5, "recommendedRamGb": 16,
        "minDiskGb": 2, "appleGenMin": 1, "appleGenMax": 4, "gpu": "nvidia", "otherwiseSuggest": "mac-m5"},
        "launch": {"label": "Open", "windows": ["w"], "macos": ["m1", "m2"], "linux": [], "url": "u"},
        "mission": {"api": "a", "health": "h", "tokenFile": "t", "window": "w", "file": "f"},
        "keys": {"providers": [{"id": "x"}, null, 3], "stores": [{"format": "brek"},
          {"format": "other", "dir": "d", "elevated": true, "owner": "o", "optIn": true,
           "afterWrite": ["run", "it"], "afterWriteElevated": true, "label": "L"}]})"));
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(m->requirements, (Requirements{8.5, 16.0, 2.0, 1u, 4u, "nvidia", "mac-m5"}));
    EXPECT_EQ(m->launch, (Launch{"Open", {"w"}, {"m1", "m2"}, {}, "u"}));
    EXPECT_EQ(m->mission, (MissionCfg{"a", "h", "t", "w", "f"}));
    // Providers are kept as free JSON, so null and 3 count as entries beside the object; nothing
    // is dropped at this stage.
    ASSERT_EQ(m->keys.providers.size(), 3u);
    EXPECT_EQ(m->keys.providers[0].dump(), R"({"id":"x"})");
    EXPECT_TRUE(m->keys.providers[1].is_null());
    // A store that names its format and nothing else must equal a default record with that one
    // field set. The checks on only_format then pin down what those defaults are.
    KeyStoreTarget only_format;
    only_format.format = "brek";
    EXPECT_EQ(m->keys.stores[0], only_format);
    EXPECT_FALSE(only_format.dir || only_format.elevated || only_format.opt_in || only_format.label);
    EXPECT_TRUE(only_format.after_write.empty());
    EXPECT_EQ(m->keys.stores[1], (KeyStoreTarget{"other", "d", true, "o", true, {"run", "it"}, true, "L"}));
  }
}

// A short array fails with the index of the first required value it lacks. ["p", "P"] passes over
// edition, which has a default, and reports 3 for os; four values pass over arch and report 5 for
// channel. A record with no required field, such as requirements or mission, may be an empty
// array.
TEST(ManifestRead, RecordsAlsoReadAsArraysOfTheirValues) {
  // The two forms mix freely: in the "keys" rows one store is an array and the next an object. One
  // value too many fails with the count found, such as 7 for a platform of 6.
  struct Case {
    std::string extra;  // root members replacing the defaults
    std::string message;
  } cases[] = {
      {"", "ok"},
      {R"("platform": ["p", "P", "E", "macos", ["aarch64"], "c"])", "ok"},
      {R"("platform": [1, "P", "E", "macos", ["aarch64"], "c"])", "invalid type: integer `1`, expected a string"},
      {R"("platform": ["p", "P", "E", "macos"])", "invalid length 5, expected struct Platform with 6 elements"},
      {R"("platform": ["p", "P"])", "invalid length 3, expected struct Platform with 6 elements"},
      {R"("platform": [])", "invalid length 0, expected struct Platform with 6 elements"},
      {R"("platform": ["p", "P", "E", "macos", [], "c", "x"])",
       "invalid length 7, expected struct Platform with 6 elements"},
      {R"("remote": ["b"])", "ok"},
      {R"("remote": [])", "invalid length 0, expected struct Remote with 3 elements"},
      {R"("remote": ["b", "m", 1, 2])", "invalid length 4, expected struct Remote with 3 elements"},
      {R"("requirements": [])", "ok"},
      {R"("requirements": [8, null, 2, 1, 4, "nvidia", "mac-m5"])", "ok"},
      {R"("requirements": [8, null, 2, 1, 4, "nvidia", "mac-m5", 0])",
       "invalid length 8, expected struct Requirements with 7 elements"},
      {R"("launch": ["Open", [], ["m"]])", "ok"},
      {R"("keys": [[{"id": "x"}], [["brek"], {"format": "opencode"}]])", "ok"},
      {R"("keys": [[], [[]]])", "invalid length 0, expected struct KeyStoreTarget with 8 elements"},
      {R"("keys": [[], [["f", null, false, null, false, [], false, null, 9]]])",
       "invalid length 9, expected struct KeyStoreTarget with 8 elements"},
      {R"("mission": [])", "ok"},
      {R"("mission": ["a", "h"])", "ok"},
  };
  for (const auto& c : cases) {
    // The array-form member replaces the object-form one of the base document.
    std::string text = manifest_with("");
    if (!c.extra.empty()) {
      // Takes the name with its quotes, such as "platform", from the start of the row.
      const std::string key = c.extra.substr(0, c.extra.find(':'));
      const auto at = text.find(key + ":");
      // Launch, keys, requirements and mission are not in the base document; for them nothing is
      // removed and the row is simply added.
      if (at != std::string::npos) {
        // Drop the base document's member of the same name (object up to its closing brace).
        const auto end = text.find('}', at) + 1;
        // The two extra characters are the comma and blank after the object. This relies on the
        // removed member being a flat object, whose first closing brace is its own, and on another
        // member following it; platform and remote meet both conditions.
        text.erase(at, end - at + 2);
      }
      // Goes in just before the root's closing brace. The row ends up as the last member, which is
      // fine because members are matched by key.
      text.insert(text.size() - 1, ", " + c.extra);
    }
    EXPECT_EQ(message_of(parse_manifest(text)), c.message) << text;
  }

  // The root can be an array too. These eight values run from schema to components, the last
  // required field, so launch, keys, mission and engage take their defaults.
  const auto m = parse_manifest(
      R"([1, "r", ["p", "P", "E", "macos", ["aarch64"], "c"], {"b": 1}, ["base"], [8], {"k": "v"}, []])");
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->platform, (Platform{"p", "P", "E", "macos", {"aarch64"}, "c"}));
  // One value is enough for remote; the manifest name and the timeout are filled in.
  EXPECT_EQ(m->remote, (Remote{"base", "manifest.json", 1500}));
  EXPECT_EQ(m->requirements.min_ram_gb, 8.0);
  EXPECT_EQ(m->locations, (StringMap{{"k", "v"}}));
  EXPECT_FALSE(m->mission);
  // Seven values end just before components at index 7. The null for brand is accepted, since
  // brand is a free value.
  EXPECT_EQ(message_of(parse_manifest(R"([1, "r", ["p", "P", "E", "macos", [], "c"], null, ["b"], [], {}])")),
            "invalid length 7, expected struct Manifest with 12 elements");
  // Platform, at index 2, is the first required value that is absent.
  EXPECT_EQ(message_of(parse_manifest(R"([1, "r"])")), "invalid length 2, expected struct Manifest with 12 elements");
}

// A manifest whose brand holds `depth` nested arrays.
std::string brand_nested(int depth) {
  // Opens `depth` arrays and closes them again, so the innermost one is empty.
  return manifest_with("\"brand\": " + std::string(depth, '[') + std::string(depth, ']'));
}

// The limit is 127 open containers. The root object is one of them, so 126 arrays below it pass
// and the 127th makes 128 and fails.
TEST(ManifestRead, NestingCountsTheRootAndEveryContainerBelowIt) {
  EXPECT_EQ(message_of(parse_manifest(brand_nested(126))), "ok");
  EXPECT_EQ(message_of(parse_manifest(brand_nested(127))), "recursion limit exceeded");
  // Skipped values count the same: the unknown key's value sits at the same depth.
  const auto skipped = [](int depth) {
    return manifest_with("\"x\": " + std::string(depth, '[') + std::string(depth, ']'));
  };
  EXPECT_EQ(message_of(parse_manifest(skipped(126))), "ok");
  EXPECT_EQ(message_of(parse_manifest(skipped(127))), "recursion limit exceeded");
  // Inside a component's ui: root, components array, component object, then the arrays.
  const auto in_ui = [](int depth) {
    // Three containers are already open when ui starts, which leaves room for 124 arrays: 3 + 124
    // is 127, and 125 goes over.
    return manifest_with("", R"({"id": "c", "name": "C", "artifacts": [], "ui": )" + std::string(depth, '[') +
                                 std::string(depth, ']') + "}");
  };
  EXPECT_EQ(message_of(parse_manifest(in_ui(124))), "ok");
  EXPECT_EQ(message_of(parse_manifest(in_ui(125))), "recursion limit exceeded");
}

TEST(ManifestRead, ErrorsNameLineAndColumn) {
  const auto m = parse_manifest("{\n  \"schema\": 1,\n  \"schema\": 2\n}");
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error(), "duplicate field `schema` at line 3 column 12");
}

TEST(ManifestRead, FieldIdsFollowDeclarationOrder) {
  // These twelve names are in the order in which the array form of the root takes its values. A
  // key inserted in the middle shifts the ids after it, and with them the lengths expected in the
  // messages above.
  const char* keys[] = {"schema",     "release", "platform", "brand", "remote", "requirements",
                        "locations", "components", "launch", "keys",  "mission", "engage"};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(manifest_field_id(keys[i]), i) << keys[i];
  // The match is on the whole name: a different case, a trailing blank, an empty name, an added
  // letter and a missing letter all give -1.
  for (const char* other : {"Schema", "schema ", "", "platforms", "engag"}) EXPECT_EQ(manifest_field_id(other), -1) << other;
}

// The return value tells a new key from a replaced one: nullopt when the key was not in the map,
// otherwise the value that was there. The second "b" hands back "x" and leaves "z" in the map, the
// same later-wins rule that locations follows.
TEST(ManifestRead, CollectStringMapHandsBackTheReplacedValue) {
  StringMap map;
  EXPECT_EQ(collect_string_map(map, "b", "x"), std::nullopt);
  EXPECT_EQ(collect_string_map(map, "a", "y"), std::nullopt);
  EXPECT_EQ(collect_string_map(map, "b", "z"), "x");
  EXPECT_EQ(map, (StringMap{{"a", "y"}, {"b", "z"}}));
}

}  // namespace
}  // namespace installer
