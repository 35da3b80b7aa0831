/*
 * Checks the manifest compiled into the installer against literal values, so a change to that
 * manifest usually needs a matching change here. The text is read through load_embedded_manifest
 * and its fields are compared one record at a time. A further test works out the app's size in
 * words from the artifact's byte count and holds the headline and tagline to it, both for the
 * compiled-in manifest and for the release manifest file named by QB_RELEASE_MANIFEST. The last
 * test damages a copy of the text and expects the process to end.
 */
#include "installer/src/manifest/embedded_manifest.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/identity.h"
#include "installer/src/manifest/manifest_reader.h"

namespace installer {
namespace {

TEST(EmbeddedManifest, ReadsTheSameRecordEveryTime) {
  EXPECT_EQ(load_embedded_manifest(), load_embedded_manifest());
  const std::string_view text = embedded_manifest_text();
  EXPECT_EQ(text.back(), '\n');
  // The quoted key must not occur anywhere in the text, not even with a null value, which would
  // also read as no mission.
  EXPECT_EQ(text.find("\"mission\""), std::string_view::npos);
}

TEST(EmbeddedManifest, HoldsThisEditionsRelease) {
  const Manifest m = load_embedded_manifest();
  EXPECT_EQ(m.schema, 1u);
  EXPECT_EQ(m.release, "2026.10.25-mac-m1.2");
  EXPECT_EQ(m.platform, (Platform{"mac-m1", "Quellbrook for M1\u2013M4", "M1\u2013M4 Edition", "macos", {"aarch64"}, "M1+"}));

  ASSERT_TRUE(m.brand.is_object());
  std::vector<std::string> brand_keys;
  // items() walks the object sorted by key, so the expected list is alphabetical whatever the
  // order in the text. A key added to the brand or taken from it fails here.
  for (const auto& [k, v] : m.brand.items()) brand_keys.push_back(k);
  EXPECT_EQ(brand_keys, (std::vector<std::string>{"accent", "accent2", "cta", "doneHeadline", "headline",
                                                  "installerName", "lead", "machineVerb", "pill"}));
  // `m` is const, so operator[] cannot add a key and needs it to exist; the key list above covers
  // the ones used here.
  EXPECT_EQ(m.brand["installerName"], "Quellbrook Setup");
  EXPECT_EQ(m.brand["headline"].size(), 2u);
  EXPECT_EQ(m.brand["headline"][0], "Fifteen megabytes.");
  EXPECT_EQ(m.brand["doneHeadline"], nlohmann::json::array({"Ready before", "you blinked."}));
  EXPECT_EQ(m.brand["accent"], "#8fb0ff");
  EXPECT_EQ(m.brand["accent2"], "#b297ff");

  // The address is held to its scheme and its final slash, not to an exact value.
  EXPECT_TRUE(m.remote.base.starts_with("https://"));
  EXPECT_TRUE(m.remote.base.ends_with("/"));
  EXPECT_EQ(m.remote.manifest, "manifest.json");
  EXPECT_EQ(m.remote.timeout_ms, 1500u);

  // The fields not set here keep their defaults, and the whole record is compared, so an
  // additional requirement in the manifest also fails.
  Requirements req;
  req.min_ram_gb = 8;
  req.min_disk_gb = 2;
  req.apple_gen_max = 4;
  req.otherwise_suggest = "mac-m5";
  EXPECT_EQ(m.requirements, req);
  EXPECT_TRUE(m.locations.empty());
  EXPECT_FALSE(m.mission.has_value());

  // Stops the test before the index below could run past the end.
  ASSERT_EQ(m.components.size(), 1u);
  const Component& c = m.components[0];
  EXPECT_EQ(c.id, "quellbrook-z1u4");
  EXPECT_EQ(c.name, "Quellbrook M1\u2013M4");
  EXPECT_EQ(c.kind, "app");
  EXPECT_TRUE(c.required);
  EXPECT_TRUE(c.is_default);
  EXPECT_FALSE(c.background);
  EXPECT_FALSE(c.prefetch);
  EXPECT_EQ(c.priority, 10);
  EXPECT_EQ(c.pick, "all");
  EXPECT_TRUE(c.requires_ids.empty() && c.post.empty() && !c.group && !c.fallback_with && !c.min_ram_gb);
  EXPECT_EQ(c.ui["lane"], "fast");
  EXPECT_EQ(c.ui["highlights"].size(), 4u);
  ASSERT_EQ(c.artifacts.size(), 1u);
  const Artifact& a = c.artifacts[0];
  EXPECT_EQ(a.file, "Quellbrook-M1-M4-0.92.7-macos-arm64.dmg");
  EXPECT_EQ(a.method, "dmg");
  EXPECT_EQ(a.size, 14885818u);
  ASSERT_TRUE(a.sha256);
  // The digest is checked for its form, 64 lowercase hex digits, so a new image does not need a
  // new value on this line.
  EXPECT_EQ(a.sha256->size(), 64u);
  EXPECT_EQ(a.sha256->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(a.label, "Quellbrook M1\u2013M4 0.92.7");
  EXPECT_FALSE(a.url);
  EXPECT_TRUE(a.mirrors.empty());

  // The paths are written with a plain hyphen, unlike the displayed name with its en dash. {home}
  // is still in the text after reading; the reader does not fill it in.
  EXPECT_EQ(m.launch, (Launch{"Open Quellbrook", {}, {"/Applications/Quellbrook M1-M4.app",
                                                      "{home}/Applications/Quellbrook M1-M4.app"}, {}, std::nullopt}));

  ASSERT_EQ(m.keys.providers.size(), 7u);
  const char* ids[] = {"nvidia", "anthropic", "openai", "google", "openrouter", "xai", "opencode-go"};
  // Providers are free JSON and not records, so reading does not check their keys; this loop does.
  // Their order is fixed too.
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(m.keys.providers[i]["id"], ids[i]);
    EXPECT_TRUE(m.keys.providers[i]["label"].is_string());
    EXPECT_TRUE(m.keys.providers[i]["color"].is_string());
    EXPECT_TRUE(m.keys.providers[i]["hint"].is_string());
  }
  EXPECT_TRUE(m.keys.providers[0].contains("note"));
  EXPECT_EQ(m.keys.providers[6]["hint"], "key");

  ASSERT_EQ(m.keys.stores.size(), 3u);
  EXPECT_EQ(m.keys.stores[0].format, "brek");
  // Built from the constant, so the manifest's text and kAppBundleId have to change together.
  EXPECT_EQ(m.keys.stores[0].dir, std::string("{home}/Library/Application Support/") + base::kAppBundleId);
  EXPECT_FALSE(m.keys.stores[0].opt_in);
  EXPECT_EQ(m.keys.stores[0].label, "Quellbrook key store (encrypted)");
  EXPECT_EQ(m.keys.stores[1], (KeyStoreTarget{"claude-code", std::nullopt, false, std::nullopt, true, {}, false, "Claude Code"}));
  EXPECT_EQ(m.keys.stores[2], (KeyStoreTarget{"opencode", std::nullopt, false, std::nullopt, true, {}, false, "opencode"}));

  ASSERT_TRUE(m.engage.is_object());
  EXPECT_EQ(m.engage["keysFirst"], true);
  EXPECT_EQ(m.engage["facts"].size(), 3u);
}

// A whole number of megabytes as the headline writes it: "Fifteen", "Twenty-six"; digits from 100.
std::string size_words(std::uint64_t n) {
  // The tables cover 0 to 19 directly and the tens from 20. 26 gives tens[2], a hyphen and
  // ones[6], "twenty-six"; 30 has no remainder and so no hyphen. The first two tens are empty
  // because smaller numbers never reach that table.
  static const char* const ones[] = {"zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine",
                                     "ten", "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen",
                                     "seventeen", "eighteen", "nineteen"};
  static const char* const tens[] = {"", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"};
  std::string w = n >= 100 ? std::to_string(n)
                  : n < 20 ? ones[n]
                           : std::string(tens[n / 10]) + (n % 10 ? std::string("-") + ones[n % 10] : "");
  // toupper needs a value in the range of unsigned char, hence the inner cast. A leading digit is
  // left as it is.
  w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
  return w;
}

// The texts that state the app's size (the headline and the tagline) say the size of its disk
// image, in whole megabytes as the page shows sizes: in the compiled-in manifest, and in the
// release's, whose image sets them.
TEST(EmbeddedManifest, TheTextsThatStateTheAppsSizeSayItsImagesSize) {
  // A file that cannot be opened leaves the text empty, which is no JSON document, so the check
  // below fails and names the path.
  std::ifstream in(QB_RELEASE_MANIFEST);
  std::stringstream release;
  release << in.rdbuf();
  auto released = read_manifest_json(release.str());
  ASSERT_TRUE(released.ok()) << QB_RELEASE_MANIFEST << ": " << released.error();
  EXPECT_EQ(size_words(26), "Twenty-six");
  EXPECT_EQ(size_words(30), "Thirty");
  for (const auto& [name, m] : {std::pair<std::string, Manifest>{"compiled-in", load_embedded_manifest()},
                                std::pair<std::string, Manifest>{"release", *released}}) {
    const Component& app = m.components.at(0);
    // Rounds to the nearest decimal megabyte: 14885818 + 500000 is 15385818, which divides to 15,
    // the headline's "Fifteen". Plain division would give 14. at() and value() throw when the
    // component, artifact or size is absent, which fails the test.
    const std::uint64_t mb = (app.artifacts.at(0).size.value() + 500'000) / 1'000'000;
    EXPECT_EQ(m.brand["headline"][0], size_words(mb) + " megabytes.") << name;
    // The leading space makes the number match whole: " 15 MB" does not match a tagline ending in
    // "115 MB".
    EXPECT_TRUE(app.tagline.ends_with(" " + std::to_string(mb) + " MB")) << name << ": " << app.tagline;
  }
}

TEST(EmbeddedManifestDeathTest, AManifestTextThatDoesNotReadStopsTheProgram) {
  // The damaged text needs a string of its own, since embedded_manifest_text returns a view.
  std::string broken(embedded_manifest_text());
  // Both names are 8 characters long with their quotes. Keys match by exact case, so "Schema" is
  // an unknown key and the required one is missing.
  broken.replace(broken.find("\"schema\""), 8, "\"Schema\"");
  // The statement runs in a child process and its error output is matched against the pattern,
  // which leaves line and column open so that edits to the manifest do not break it.
  EXPECT_DEATH(load_manifest_text_or_die(broken),
               "embedded manifest is validated at build time: missing field `schema` at line [0-9]+ column [0-9]+");
}

}  // namespace
}  // namespace installer
