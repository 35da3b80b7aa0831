/*
 * Runs the UTF-8 helpers, the decimal parser, the trimmer and the atomic file writer on fixed
 * inputs. The text tests need no state, while the file test works in its own temporary directory
 * and checks what is left on disk.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/fs/atomic_file.h"
#include "base/text/strings.h"
#include "base/text/utf8.h"
#include "tests/support/temp_dir.h"

TEST(Utf8, ValidationAndLossyDecoding) {
  struct Case {
    std::string in;
    bool valid;
    // Bytes that could begin a character share one U+FFFD, so the cut E2 82 gives one; A0 cannot
    // follow ED, so ED A0 80 gives three.
    std::string lossy;
  } cases[] = {
      {"plain", true, "plain"},
      {"caf\xC3\xA9", true, "caf\xC3\xA9"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"a\xE2\x82", false, "a\xEF\xBF\xBD"},                     // cut sequence
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(base::utf8_lossy(c.in), c.lossy) << c.in;
  }
  // The literal is split because b and c are hex digits and would join the \x94 escape. Two
  // characters here are four bytes.
  EXPECT_EQ(base::utf8_prefix_chars("a\xE2\x80\x94" "bc", 2), "a\xE2\x80\x94");
  EXPECT_EQ(base::utf8_char_count("a\xE2\x80\x94" "bc"), 4u);
}

TEST(Strings, DecimalParsingAndTrimming) {
  EXPECT_EQ(base::parse_u64_decimal("+9000"), 9000u);
  EXPECT_EQ(base::parse_u64_decimal(" 9000"), std::nullopt);
  EXPECT_EQ(base::parse_u64_decimal("18446744073709551615"), UINT64_MAX);
  // One above UINT64_MAX, so it must give nullopt instead of wrapping to 0.
  EXPECT_EQ(base::parse_u64_decimal("18446744073709551616"), std::nullopt);
  EXPECT_EQ(base::parse_u64_decimal("+"), std::nullopt);
  EXPECT_EQ(base::trim_unicode("\xC2\xA0 key\n\xE3\x80\x80"), "key");
}

TEST(AtomicFile, ReplacesThroughAPrivateSideFileAndNeverFollowsAStaleLink) {
  testsupport::TempDir dir;
  const auto target = dir.path() / "hotspot.json";
  EXPECT_EQ(base::tmp_path_for(target).filename(), "hotspot.tmp");
  EXPECT_EQ(base::tmp_path_for(dir.path() / "runtime-token").filename(), "runtime-token.tmp");
  // A side file planted as a link to another file must not redirect the write.
  const auto victim = dir.path() / "victim";
  testsupport::write_text(victim, "keep");
  // The link sits on the side path that the write to hotspot.json uses; following it would replace
  // "keep".
  std::filesystem::create_symlink(victim, dir.path() / "hotspot.tmp");
  ASSERT_TRUE(base::write_file_atomic(target, "{}").ok());
  EXPECT_EQ(testsupport::read_text(victim), "keep");
  EXPECT_EQ(testsupport::read_text(target), "{}");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "hotspot.tmp"));
  auto fail = base::write_file_atomic(dir.path() / "missing" / "x.json", "1");
  EXPECT_FALSE(fail.ok());
}
