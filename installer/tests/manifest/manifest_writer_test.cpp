/*
 * Checks the JSON made from manifest, component, requirement and profile values, mostly by
 * comparing its text. The text shows key order and the kind of each number, which Json's == would
 * pass over, since it takes 8 and 8.0 as equal. Some tests fill in the C++ structs by hand and
 * others parse a manifest first. The last test goes round from text to record to text and back,
 * and both the record and the bytes must stay the same.
 */
#include "installer/src/manifest/manifest_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "installer/src/manifest/embedded_manifest.h"
#include "installer/src/manifest/manifest_reader.h"
#include "installer/tests/manifest/manifest_docs.h"

namespace installer {
namespace {

using testing::manifest_with;

// An indent of -1 puts the whole value on one line without spaces. The replace handler turns
// invalid UTF-8 into the replacement character where the default handler would throw, so a bad
// string shows up as a failed comparison.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

TEST(ManifestWrite, EveryKeyIsWrittenAbsentAsNullDefaultsAsThemselves) {
  // The component gives an id and a name, one artifact with file and method, and one post step
  // with a label. What else stands in the expected component, such as priority 50, pick "all" or
  // default true, therefore comes from the record's defaults.
  const auto m = parse_manifest(manifest_with("", R"({"id": "c", "name": "C", "artifacts": [{"file": "f", "method": "dmg"}],
      "post": [{"label": "s"}]})"));
  ASSERT_TRUE(m.ok()) << m.error();
  // No key may be missing: an unset optional is written as null and an empty list as []. A key
  // that is added to the writer has to be added to this text too, at its place in the sorted
  // order.
  EXPECT_EQ(dump(manifest_to_json(*m)),
            R"({"brand":null,)"
            R"("components":[{"artifacts":[{"approxSize":null,"args":[],"dest":null,"file":"f","label":null,)"
            R"("method":"dmg","mirrors":[],"owner":null,"sha256":null,"size":null,"url":null}],)"
            R"("background":false,"default":true,"description":"","fallbackWith":null,"group":null,"id":"c",)"
            R"("kind":"app","minRamGb":null,"minVramGb":null,"name":"C","pick":"all",)"
            R"("post":[{"elevated":false,"health":null,"label":"s","optional":false,"os":null,"run":[],)"
            R"("timeoutSec":null,"writeJson":null}],)"
            R"("prefetch":false,"priority":50,"required":false,"requires":[],"tagline":"","ui":null}],)"
            R"("engage":null,"keys":{"providers":[],"stores":[]},)"
            R"("launch":{"label":"","linux":[],"macos":[],"url":null,"windows":[]},"locations":{},"mission":null,)"
            R"("platform":{"arch":[],"channel":"M1+","edition":"","id":"mac-m1","name":"Q","os":"macos"},)"
            R"("release":"",)"
            R"("remote":{"base":"https://feed.example/","manifest":"manifest.json","timeoutMs":1500},)"
            R"("requirements":{"appleGenMax":null,"appleGenMin":null,"gpu":null,"minDiskGb":null,)"
            R"("minRamGb":null,"otherwiseSuggest":null,"recommendedRamGb":null},"schema":1})");
}

TEST(ManifestWrite, NumbersKeepTheMembersTypes) {
  Component c;
  c.id = "c";
  c.priority = -3;
  // The integer 8 goes into a floating-point member and so must come out as 8.0, while size and
  // priority are integer members and come out without a fraction.
  c.min_ram_gb = 8;
  c.min_vram_gb = std::numeric_limits<double>::infinity();
  Artifact a;
  a.size = 14885818;
  // The largest unsigned 64-bit value. On a detour through a double it would be rounded up to
  // 18446744073709551616, and through a signed integer it would become -1.
  a.approx_size = std::numeric_limits<std::uint64_t>::max();
  c.artifacts.push_back(a);
  PostStep s;
  s.write_json = WriteJson{"p", Json::parse(R"({"z": 1, "a": -1, "f": 2.0})")};
  // Zero is a value that was set, so it is written as 0, while an unset timeout is written as
  // null.
  s.timeout_sec = 0;
  c.post.push_back(s);
  c.ui = Json::parse(R"({"lane": "fast", "highlights": ["x"]})");
  const Json j = component_to_json(c);
  EXPECT_EQ(dump(j["priority"]), "-3");
  EXPECT_EQ(dump(j["minRamGb"]), "8.0");
  EXPECT_TRUE(j["minRamGb"].is_number_float());
  // JSON has no infinity. The library prints a non-finite float as null by itself, so this asks
  // for the kind of the stored value, which must be null before anything is printed.
  EXPECT_TRUE(j["minVramGb"].is_null());
  EXPECT_EQ(dump(j["artifacts"][0]["size"]), "14885818");
  EXPECT_EQ(dump(j["artifacts"][0]["approxSize"]), "18446744073709551615");
  EXPECT_EQ(dump(j["post"][0]["writeJson"]), R"({"merge":{"a":-1,"f":2.0,"z":1},"path":"p"})");
  EXPECT_EQ(dump(j["post"][0]["timeoutSec"]), "0");
  EXPECT_EQ(dump(j["ui"]), R"({"highlights":["x"],"lane":"fast"})");

  Requirements q;
  q.min_disk_gb = std::nan("");
  q.apple_gen_max = 4;
  Json o = Json::object();
  // Adds the block to an object that the caller owns, under the key requirements. The NaN disk
  // size becomes null like the members left unset, and 4 stays an integer.
  put_requirements_field(o, q);
  EXPECT_EQ(dump(o),
            R"({"requirements":{"appleGenMax":4,"appleGenMin":null,"gpu":null,"minDiskGb":null,)"
            R"("minRamGb":null,"otherwiseSuggest":null,"recommendedRamGb":null}})");
}

TEST(ManifestWrite, FreeValuesAreCopiedWithNonFiniteFloatsAsNull) {
  Json v = Json::object();
  // The casts fix the integer kind by hand: -7 and 7 both start out signed, 9 starts out unsigned.
  v["b"] = Json::array({Json(std::numeric_limits<double>::quiet_NaN()), Json(-std::numeric_limits<double>::infinity()),
                        Json(1.5), Json(static_cast<Json::number_integer_t>(-7)),
                        Json(static_cast<Json::number_integer_t>(7)), Json(static_cast<Json::number_unsigned_t>(9))});
  v["a"] = Json::object({{"k", Json(std::numeric_limits<double>::infinity())}});
  const Json copy = to_json_value(v);
  EXPECT_EQ(dump(copy), R"({"a":{"k":null},"b":[null,null,1.5,-7,7,9]})");
  // is_number_integer is true for both integer kinds, so the second condition is what shows that
  // -7 stayed signed.
  EXPECT_TRUE(copy["b"][3].is_number_integer() && !copy["b"][3].is_number_unsigned());
  // This 7 went in signed and comes out unsigned. The JSON parser also stores non-negative
  // integers as unsigned, so a copied value has the same kinds as one read from text.
  EXPECT_TRUE(copy["b"][4].is_number_unsigned());
  EXPECT_TRUE(copy["b"][2].is_number_float());
  EXPECT_EQ(dump(json_array({Json(1), Json(std::nan(""))})), "[1,null]");
  // A list keeps the caller's order; sorting applies to object keys.
  EXPECT_EQ(dump(json_str_list({"b", "a"})), R"(["b","a"])");
  EXPECT_EQ(dump(json_opt_string(std::nullopt)), "null");
  EXPECT_EQ(dump(json_string("t")), R"("t")");
}

TEST(ManifestWrite, ProfileKeysWithUnknownsAsNull) {
  Profile p;
  p.os = "macos";
  p.os_version = "14.5";
  p.arch = "aarch64";
  p.hostname = "host";
  p.cpu = "Apple M2";
  p.cores = 8;
  // A memory size that is not finite is written as null, just like the disk total, which this test
  // leaves unset.
  p.ram_gb = std::numeric_limits<double>::infinity();
  p.gpus = {GpuInfo{"Apple M2", std::nullopt}, GpuInfo{"NVIDIA", 24.0}};
  p.apple_gen = 2;
  p.disk_free_gb = 100.5;
  EXPECT_EQ(dump(profile_to_json(p)),
            R"({"appleChip":null,"appleGen":2,"arch":"aarch64","cores":8,"cpu":"Apple M2","diskFreeGb":100.5,)"
            R"("diskTotalGb":null,"gpus":[{"name":"Apple M2","vramGb":null},{"name":"NVIDIA","vramGb":24.0}],)"
            R"("hostname":"host","isDgx":false,"os":"macos","osVersion":"14.5","ramGb":null})");
  p.ram_gb = 16;
  EXPECT_EQ(dump(profile_to_json(p)["ramGb"]), "16.0");
}

// A manifest that gives every member a value other than its default.
const char* kFullManifest = R"({
  "schema": 3, "release": "r\u00e9l", "engage": {"keysFirst": true, "n": [1, -1, 0.5, 1e300]},
  "platform": {"id": "p", "name": "P \u2013 x", "edition": "E", "os": "macos", "arch": ["aarch64"], "channel": "c"},
  "brand": {"installerName": "Setup", "z": null, "a": {"deep": [[]]}},
  "remote": {"base": "https://feed.example/", "manifest": "m.json", "timeoutMs": 18446744073709551615},
  "requirements": {"minRamGb": 8, "recommendedRamGb": 16.25, "minDiskGb": 0.1, "appleGenMin": 0,
                   "appleGenMax": 4294967295, "gpu": "nvidia", "otherwiseSuggest": "mac-m5"},
  "locations": {"models.macos": "{home}/m", "models": "{data}/models"},
  "components": [{
    "id": "a", "name": "A", "tagline": "t", "description": "d", "kind": "models", "required": true,
    "default": false, "background": true, "prefetch": true, "priority": -2147483648, "requires": ["b"],
    "minRamGb": 4.5, "minVramGb": 12, "group": "g", "pick": "first", "fallbackWith": "b",
    "artifacts": [{"file": "f.tar", "url": "https://u", "mirrors": ["https://m1", ""], "sha256": "ab",
                   "size": 0, "approxSize": 99, "method": "tar", "dest": "{models}", "args": ["-x"],
                   "owner": "root:wheel", "label": "F"}],
    "post": [{"label": "s", "os": "macos", "run": ["true"], "elevated": true, "health": "http://127.0.0.1:1/",
              "timeoutSec": 5, "writeJson": {"path": "{config}/x.json", "merge": {"k": [1, "{home}"]}},
              "optional": true}],
    "ui": {"lane": "fast"}
  }, {"id": "b", "name": "B", "artifacts": []}],
  "launch": {"label": "Open", "windows": ["w"], "macos": ["m"], "linux": ["l"], "url": "https://app"},
  "keys": {"providers": [{"id": "openai", "color": "#10A37F"}, 5, null],
           "stores": [{"format": "brek", "dir": "{data}", "elevated": true, "owner": "me", "optIn": true,
                       "afterWrite": ["chmod", "600"], "afterWriteElevated": true, "label": "K"}]},
  "mission": {"api": "http://127.0.0.1:8088/m", "health": "h", "tokenFile": "t", "window": "w", "file": "f"}
})";

TEST(ManifestWrite, WrittenManifestsReadBackEqualAndWriteTheSameBytes) {
  // The full text takes members to the ends of their ranges, such as timeoutMs
  // 18446744073709551615, appleGenMax 4294967295 and priority -2147483648, where a narrower type
  // on the way would change the value. It also has a number and a null among the key providers,
  // which must survive as they are. The other two texts put the built-in manifest and the small
  // test document through the same checks.
  for (const std::string& text : {std::string(kFullManifest), std::string(embedded_manifest_text()), manifest_with("")}) {
    const auto m = parse_manifest(text);
    // Fatal, because the next step reads the value. It also ends the test for the texts that would
    // follow.
    ASSERT_TRUE(m.ok()) << m.error();
    const std::string once = dump(manifest_to_json(*m));
    const auto back = parse_manifest(once);
    ASSERT_TRUE(back.ok()) << back.error() << "\n" << once;
    EXPECT_EQ(*back, *m) << once;
    // Equal records could still be written with different bytes, for instance 1 in place of 1.0,
    // so the second text is held against the first as well.
    EXPECT_EQ(dump(manifest_to_json(*back)), once);
    // Equal records also when numbers are compared by kind.
    EXPECT_EQ(dump(back->brand), dump(m->brand));
    // engage mixes 1, -1, 0.5 and 1e300, so a number that changed its kind on the way shows in the
    // text.
    EXPECT_EQ(dump(back->engage), dump(m->engage));
  }
}

}  // namespace
}  // namespace installer
