/*
 * Pins the exact text of the meta block built for the page: tag order, line breaks and indent, and
 * the escaping of each value, with and without a self-test value.
 */
#include "app/src/server/page_setup.h"

#include <gtest/gtest.h>

namespace app {
namespace {

TEST(MetaBlock, TagsInOrderWithEscapedValues) {
  SystemFacts f;
  // Escaped twice: JSON first turns the inner quote into \", then HTML turns that quote into
  // &quot;, giving \&quot; in the attribute.
  f.chip = "Apple \"M2\" & <co>";
  f.chip_family = "m2";
  const std::string token = "00112233445566778899aabbccddeeff";
  EXPECT_EQ(build_meta_block(token, f, std::nullopt, 8088),
            "<meta name=\"qb-mac-token\" content=\"00112233445566778899aabbccddeeff\">\n"
            "  <meta name=\"qb-mac-system\" content=\"{&quot;chip&quot;:&quot;Apple \\&quot;M2\\&quot; &amp; "
            "&lt;co&gt;&quot;,&quot;chip_family&quot;:&quot;m2&quot;,&quot;model&quot;:&quot;&quot;,&quot;mem_"
            "bytes&quot;:0,&quot;mem_gb&quot;:0,&quot;macos&quot;:&quot;&quot;,&quot;perf_cores&quot;:0,&quot;"
            "eff_cores&quot;:0,&quot;arch&quot;:&quot;aarch64&quot;,&quot;webkit&quot;:&quot;&quot;}\">\n"
            "  <meta name=\"qb-mac-version\" content=\"0.92.7\">\n"
            "  <meta name=\"qb-mac-runtime\" content=\"8088\">");
  // The search text starts at the end of the version tag, so it also proves the place of the
  // self-test tag.
  const std::string with_selftest = build_meta_block(token, f, std::string("runtime:a&\"b\""), 9000);
  EXPECT_NE(with_selftest.find("\">\n  <meta name=\"qb-mac-selftest\" content=\"runtime:a&amp;&quot;b&quot;\">\n"
                               "  <meta name=\"qb-mac-runtime\" content=\"9000\">"),
            std::string::npos)
      << with_selftest;
}

}  // namespace
}  // namespace app
