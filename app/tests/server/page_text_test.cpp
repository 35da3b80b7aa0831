/*
 * Checks the text steps behind a page request: the Host check, the split of the target into path
 * and query, percent-decoding, and the mapping of a path to a file below the web root. The HTML
 * side is covered too, with the escaping of text and its insertion at a placeholder. The tables
 * pair an input with its expected result; an empty optional means a refused input or, for a query,
 * an absent one.
 */
#include "app/src/server/page_text.h"
#include "base/http/target.h"

#include <gtest/gtest.h>

namespace app {
namespace {
using std::string_literals::operator""s;

// The ampersand has to go first: done last, it would turn a fresh &lt; into &amp;lt;. Text that is
// already escaped is escaped again.
TEST(HtmlEscape, EscapesAmpersandFirstAndKeepsSingleQuotes) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a&b", "a&amp;b"},
      {"&amp;", "&amp;amp;"},
      {"\"<x>\"", "&quot;&lt;x&gt;&quot;"},
      {"it's", "it's"},
      {"[\"openai\"]", "[&quot;openai&quot;]"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(html_escape(c.in), c.out) << c.in;
}

TEST(InjectPageMeta, ReplacesOnlyTheFirstPlaceholder) {
  EXPECT_EQ(inject_page_meta("<head><!--QB_MAC_META--></head><!--QB_MAC_META-->", "<m>"),
            "<head><m></head><!--QB_MAC_META-->");
  EXPECT_EQ(inject_page_meta("<head></head>", "<m>"), "<head></head>");
  EXPECT_EQ(inject_page_meta("<!--QB_MAC_META-", "<m>"), "<!--QB_MAC_META-");
}

// A malformed escape fails the whole input instead of passing through. In %%41 the first percent
// sign is followed by %4, which is not two hex digits. The s suffix keeps the NUL that %00 decodes
// to; a plain literal would end there.
TEST(PercentDecode, TwoHexDigitsPerEscape) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"/%41.js", "/A.js"}, {"%2e%2E", ".."}, {"%2F", "/"},   {"a+b", "a+b"}, {"%zz", std::nullopt},
      {"%4", std::nullopt}, {"%", std::nullopt}, {"%%41", std::nullopt}, {"%00", "\0"s}, {"%C3%A9", "\xC3\xA9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

TEST(PageHost, ExactLoopbackHostWithThePort) {
  using base::http::HeaderList;
  struct Case {
    HeaderList headers;
    bool ok;
  } cases[] = {
      {{{"Host", "127.0.0.1:47321"}}, true},
      {{{"host", "localhost:47321"}}, true},
      {{{"Host", "LOCALHOST:47321"}}, false},
      {{{"Host", "127.0.0.1"}}, false},
      {{{"Host", "127.0.0.1:47322"}}, false},
      {{{"Host", " 127.0.0.1:47321"}}, false},
      {{}, false},
      {{{"Host", "evil.example:47321"}, {"Host", "127.0.0.1:47321"}}, false},  // only the first counts
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::http::loopback_host_ok(c.headers, 47321), c.ok) << (c.headers.empty() ? "<none>" : c.headers[0].value);
  }
}

// A bare question mark gives an empty query, not an absent one. In /a#f?q the path ends at the #
// while the query still starts after the question mark.
TEST(PageTarget, PathAndQuery) {
  struct Case {
    const char* target;
    const char* path;
    std::optional<std::string> query;
  } cases[] = {
      {"/app.js?v=3", "/app.js", "v=3"},
      {"/__qb/keys?x=1#f", "/__qb/keys", "x=1"},
      {"/a#frag", "/a", std::nullopt},
      {"/a?", "/a", ""},
      {"/a#f?q", "/a", "q"},
      {"/", "/", std::nullopt},
  };
  for (const auto& c : cases) {
    const base::http::Target t = base::http::split_target(c.target);
    EXPECT_EQ(t.path, c.path) << c.target;
    EXPECT_EQ(t.query, c.query) << c.target;
  }
}

// Decoding comes before the split, so %2F makes a new folder level and %2e%2e is refused like a
// plain dot-dot. Empty and single-dot parts are dropped: /a//b/./c.js becomes a/b/c.js.
TEST(MapPagePath, DecodesThenSplitsAndRefusesEscapes) {
  const std::filesystem::path root = "/srv/web";
  struct Case {
    std::string path;
    std::optional<std::string> file;  // relative to root
    bool top_level = false;
  } cases[] = {
      {"/", "index.html", true},
      {"///", "index.html", true},
      {"/index.html", "index.html", true},
      {"/./index.html", "index.html", true},
      {"/sub/index.html", "sub/index.html", false},
      {"/a//b/./c.js", "a/b/c.js", false},
      {"/%41.js", "A.js", true},
      {"/a%2Fb.js", "a/b.js", false},
      {"/.well-known/x", ".well-known/x", false},
      {"/%2e%2e/secret", std::nullopt},
      {"/a/../b", std::nullopt},
      {"/._app.js", std::nullopt},
      {"/a/._b/c", std::nullopt},
      {"/%zz", std::nullopt},
      {"/%4", std::nullopt},
      {"/%ff.js", std::nullopt},         // not UTF-8 once decoded
      {"/app%00.js", std::nullopt},      // NUL would cut the name short
      {"/%00/index.html", std::nullopt},
      {"/./", std::nullopt},              // only the root folder
  };
  for (const auto& c : cases) {
    const auto f = map_page_path(root, c.path);
    // Stops the test on a mismatch, since the lines below dereference both optionals.
    ASSERT_EQ(f.has_value(), c.file.has_value()) << c.path;
    if (!f) continue;
    EXPECT_EQ(f->path, root / *c.file) << c.path;
    EXPECT_EQ(f->top_level, c.top_level) << c.path;
    EXPECT_EQ(f->name, std::filesystem::path(*c.file).filename().string()) << c.path;
  }
}

}  // namespace
}  // namespace app
