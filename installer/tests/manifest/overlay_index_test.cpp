/*
 * Checks how the JSON index of payload entries is read and turned into a lookup table.
 * read_overlay_index takes the text and gives either the full list of entries or one error, whose
 * exact wording is compared here. overlay_table then takes that list over and keys it by name, and
 * this second step is where repeated names are settled.
 */
#include "installer/src/manifest/overlay_index.h"

#include <gtest/gtest.h>

#include "installer/tests/manifest/manifest_docs.h"

namespace installer {
namespace {

using testing::message_of;

TEST(OverlayIndex, ReadsEntriesByTheRecordRules) {
  // An entry may be an object or an array in the order name, offset, len, sha256. The hash may be
  // left out in both forms, so ["b", 3, 4] is read with no hash, but ["a", 1] is refused for its
  // length of 2. An unknown key is skipped, while a known key given twice is an error. One bad
  // entry fails the whole index, even after a good one.
  struct Case {
    std::string text;
    std::string message;
    std::vector<OverlayEntry> expect;
  } cases[] = {
      {"[]", "ok", {}},
      {" [ ] \n", "ok", {}},
      {R"([{"name": "a.dmg", "offset": 0, "len": 10}])", "ok", {{"a.dmg", 0, 10, std::nullopt}}},
      {R"([{"name": "a", "offset": 1, "len": 2, "sha256": null}])", "ok", {{"a", 1, 2, std::nullopt}}},
      {R"([{"sha256": "ff", "len": 2, "offset": 1, "name": "a", "other": {"x": [null]}}])", "ok", {{"a", 1, 2, "ff"}}},
      {R"([["a", 1, 2, "ff"], ["b", 3, 4]])", "ok", {{"a", 1, 2, "ff"}, {"b", 3, 4, std::nullopt}}},
      {R"([{"name": "a", "offset": 0}])", "missing field `len`", {}},
      {R"([{"name": "a"}])", "missing field `offset`", {}},
      {R"([{"offset": 0, "len": 1}])", "missing field `name`", {}},
      {R"([{"name": "a", "offset": 0, "len": 1}, {"name": "b", "offset": 0}])", "missing field `len`", {}},
      {R"([{"name": "a", "name": "b", "offset": 0, "len": 1}])", "duplicate field `name`", {}},
      {R"([{"name": "a", "offset": -1, "len": 1}])", "invalid value: integer `-1`, expected u64", {}},
      {R"([{"name": "a", "offset": 1.5, "len": 1}])", "invalid type: floating point `1.5`, expected u64", {}},
      {R"([{"name": "a", "offset": null, "len": 1}])", "invalid type: null, expected u64", {}},
      {R"([{"name": "a", "offset": 0, "len": 1, "sha256": 5}])", "invalid type: integer `5`, expected a string", {}},
      {R"([["a", 1]])", "invalid length 2, expected struct OverlayEntry with 4 elements", {}},
      {R"([["a", 1, 2, "ff", 5]])", "invalid length 5, expected struct OverlayEntry with 4 elements", {}},
      {R"([5])", "invalid type: integer `5`, expected struct OverlayEntry", {}},
      {R"({"name": "a", "offset": 0, "len": 1})", "invalid type: map, expected a sequence", {}},
      {R"(null)", "invalid type: null, expected a sequence", {}},
      {R"([] x)", "trailing characters", {}},
      {R"([]])", "trailing characters", {}},
      {"[{\"name\": \"\xff\", \"offset\": 0, \"len\": 1}]", "invalid UTF-8 in string", {}},
      {"", "EOF while parsing a value", {}},
  };
  for (const auto& c : cases) {
    const auto got = read_overlay_index(c.text);
    EXPECT_EQ(message_of(got), c.message) << c.text;
    // The entries can be read from a successful result alone; for a failed one the message above
    // is the whole check.
    if (got.ok()) {
      EXPECT_EQ(*got, c.expect) << c.text;
    }
  }
}

TEST(OverlayIndex, TableByNameWithTheLastOfRepeatedNamesWinning) {
  auto entries = read_overlay_index(
      R"([{"name": "App.dmg", "offset": 0, "len": 5}, {"name": "m.gguf", "offset": 5, "len": 7},
          {"name": "App.dmg", "offset": 100, "len": 6}])");
  ASSERT_TRUE(entries.ok()) << entries.error();
  // The list is moved into the table, so entries must not be used after this.
  const PayloadOverlay table = overlay_table(std::move(*entries));
  // Three entries carry two names. The later App.dmg at offset 100 with length 6 replaces the one
  // at offset 0 with length 5.
  EXPECT_EQ(table.size(), 2u);
  ASSERT_TRUE(table.contains("App.dmg"));
  EXPECT_EQ(table.at("App.dmg").offset, 100u);
  EXPECT_EQ(table.at("App.dmg").len, 6u);
  EXPECT_EQ(table.at("m.gguf").offset, 5u);
  // Names are matched with their case, so app.dmg does not find App.dmg.
  EXPECT_FALSE(table.contains("app.dmg"));
  EXPECT_TRUE(overlay_table({}).empty());
}

}  // namespace
}  // namespace installer
