/*
 * Table-driven checks of the text helpers: UTF-8 validation and repair, number parsing, trimming,
 * escaping for terminals, content types and token comparison. Each table row is an input with its
 * expected result, and the failing input is streamed into the message, so a new case needs only a
 * new row. Malformed input is spelled as byte escapes, and literals are split where a following
 * letter would otherwise be read as another hex digit. The functions are pure, so the tests share
 * no state and may run in any order.
 */
#include <gtest/gtest.h>

#include "base/text/media_type.h"
#include "base/text/strings.h"
#include "base/text/utf8.h"

// The lossy column fixes how many U+FFFD come out. A sequence that starts well but is cut short
// gives one for all its bytes (E2 82 gives one), while bytes that can't begin or continue a valid
// sequence give one each: C0 AF gives two, and F4 90 80 80, which lies above U+10FFFF, gives four.
TEST(Utf8, ValidationAndLossyDecoding) {
  struct Case {
    std::string in;
    bool valid;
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
  // Counts are in characters, not bytes: "a" and the three-byte dash make 2 characters in 4 bytes,
  // and the prefix never splits the dash.
  EXPECT_EQ(base::utf8_prefix_chars("a\xE2\x80\x94" "bc", 2), "a\xE2\x80\x94");
  EXPECT_EQ(base::utf8_char_count("a\xE2\x80\x94" "bc"), 4u);
}

// Here the unit is the byte, unlike in lossy decoding: the cut sequence E2 82 becomes two escapes,
// where `utf8_lossy` writes one replacement character. No byte is lost, so the original can be
// read off a log line.
TEST(Utf8, EscapingWritesEveryIllFormedByteAsHexAndKeepsTheRest) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain /v1/models", "plain /v1/models"},
      {"caf\xC3\xA9 \xE2\x80\x94", "caf\xC3\xA9 \xE2\x80\x94"},
      {"/a\xFF" "b", "/a\\xFFb"},
      {"\xC0\xAF", "\\xC0\\xAF"},                      // overlong: both bytes
      {"a\xE2\x82", "a\\xE2\\x82"},                      // a sequence cut at the end
      {"\xE2\x82(", "\\xE2\\x82("},                      // cut before another character
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},             // surrogate
      {std::string("\x00\x7F", 2), std::string("\x00\x7F", 2)},  // ASCII stays as it is
  };
  for (const auto& c : cases) EXPECT_EQ(base::escape_invalid_utf8(c.in), c.out) << c.in;
}

TEST(Strings, DecimalParsingAndTrimming) {
  // A leading "+" is accepted but white space is not; callers trim first if they need to. The two
  // long numbers are the largest 64-bit value and the one after it, so they sit on either side of
  // the overflow check.
  EXPECT_EQ(base::parse_u64_decimal("+9000"), 9000u);
  EXPECT_EQ(base::parse_u64_decimal(" 9000"), std::nullopt);
  EXPECT_EQ(base::parse_u64_decimal("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(base::parse_u64_decimal("18446744073709551616"), std::nullopt);
  EXPECT_EQ(base::parse_u64_decimal("+"), std::nullopt);
  // The text starts with a no-break space and a plain space and ends with a line feed and an
  // ideographic space, so both ends mix one-byte and multi-byte white space.
  EXPECT_EQ(base::trim_unicode("\xC2\xA0 key\n\xE3\x80\x80"), "key");
}

// Sixteen F digits fill 64 bits exactly, and a 1 followed by sixteen zeros is the first value too
// large. "0x10" fails at the "x", as no prefix is recognised.
TEST(Strings, HexParsing) {
  struct Case {
    const char* in;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0", 0},          {"1a", 26},         {"1A", 26},     {"+ff", 255},   {"FFFFFFFFFFFFFFFF", UINT64_MAX},
      {"10000000000000000", std::nullopt},   {"", std::nullopt},             {"+", std::nullopt},
      {" 1", std::nullopt}, {"1g", std::nullopt}, {"-1", std::nullopt}, {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(base::parse_u64_hex(c.in), c.value) << c.in;
  // Goes through all 256 byte values, so the bytes next to the digit ranges, such as "@", "G" and
  // "`", are covered along with those above 127.
  for (int c = 0; c < 256; ++c) {
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    EXPECT_EQ(base::hex_digit_value(static_cast<unsigned char>(c)) >= 0, digit) << c;
  }
  EXPECT_EQ(base::hex_digit_value('f'), 15);
  EXPECT_EQ(base::hex_digit_value('A'), 10);
}

// Text from outside reaches a terminal only as visible ASCII: an escape sequence or a byte of
// another encoding is shown, not acted on; a long text is cut.
TEST(Strings, PrintableAsciiShowsEveryOtherByteAsHexAndCutsAtTheLimit) {
  // `max` counts input bytes, not output characters: with 50 allowed, three bytes become twelve
  // characters. The cut mark appears only when something was left out, so "abc" at 3 has none. The
  // row that starts with a zero byte passes its length, as a plain literal would end there.
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"http://a/b c?d", 50, "http://a/b c?d"},
      {"a\tb\x1b[2J\x7f", 50, "a\\x09b\\x1B[2J\\x7F"},
      {std::string("\x00\xc3\xa9", 3), 50, "\\x00\\xC3\\xA9"},
      {"abcdef", 3, "abc…"},
      {"abc", 3, "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::printable_ascii(c.in, c.max), c.out) << c.in;
}

// The page server sends the type with its charset; the web view takes the bare type.
TEST(ContentType, ByCaseInsensitiveExtensionOfTheFinalComponent) {
  // The last rows mark the edges of what counts as an extension: ".js" has only a leading dot,
  // "/v1.2/readme" has its dot in a directory, and "x." has nothing after it, so all are unknown.
  // ".hidden.css" has a second dot and is recognised.
  struct Case {
    const char* name;
    const char* type;
    const char* bare;
  } cases[] = {
      {"app.js", "text/javascript; charset=utf-8", "text/javascript"},
      {"app.JS", "text/javascript; charset=utf-8", "text/javascript"},
      {"m.mjs", "text/javascript; charset=utf-8", "text/javascript"},
      {"a.md", "text/plain; charset=utf-8", "text/plain"},
      {"a.txt", "text/plain; charset=utf-8", "text/plain"},
      {"a.htm", "text/html; charset=utf-8", "text/html"},
      {"index.html", "text/html; charset=utf-8", "text/html"},
      {"/index.html", "text/html; charset=utf-8", "text/html"},
      {"s.css", "text/css; charset=utf-8", "text/css"},
      {"a.js.map", "application/json; charset=utf-8", "application/json"},
      {"a.json", "application/json; charset=utf-8", "application/json"},
      {"a.jsonl", "application/x-ndjson; charset=utf-8", "application/x-ndjson"},
      {"a.ndjson", "application/x-ndjson; charset=utf-8", "application/x-ndjson"},
      {"e.wasm", "application/wasm", "application/wasm"},
      {"i.svg", "image/svg+xml", "image/svg+xml"},
      {"/img/i.png", "image/png", "image/png"},
      {"i.gif", "image/gif", "image/gif"},
      {"i.webp", "image/webp", "image/webp"},
      {"i.jpg", "image/jpeg", "image/jpeg"},
      {"i.JPEG", "image/jpeg", "image/jpeg"},
      {"favicon.ico", "image/x-icon", "image/x-icon"},
      {"f.ttf", "font/ttf", "font/ttf"},
      {"f.otf", "font/otf", "font/otf"},
      {"f.woff", "font/woff", "font/woff"},
      {"f.woff2", "font/woff2", "font/woff2"},
      {"s.mp3", "audio/mpeg", "audio/mpeg"},
      {"s.wav", "audio/wav", "audio/wav"},
      {"v.mp4", "video/mp4", "video/mp4"},
      {"a.zip", "application/zip", "application/zip"},
      {"README", "application/octet-stream", "application/octet-stream"},
      {"data.bin", "application/octet-stream", "application/octet-stream"},
      {".js", "application/octet-stream", "application/octet-stream"},
      {"/assets/.js", "application/octet-stream", "application/octet-stream"},
      {"/v1.2/readme", "application/octet-stream", "application/octet-stream"},
      {"x.", "application/octet-stream", "application/octet-stream"},
      {".hidden.css", "text/css; charset=utf-8", "text/css"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::content_type_for(c.name), c.type) << c.name;
    // Feeds the first function's result into the second, so types without parameters are shown to
    // pass through unchanged.
    EXPECT_EQ(base::media_type_essence(base::content_type_for(c.name)), c.bare) << c.name;
  }
}

// The last pair shares its first three bytes, so it would pass if the shorter length alone were
// compared.
TEST(TokensEqual, ExactBytesOnly) {
  EXPECT_TRUE(base::tokens_equal("", ""));
  EXPECT_TRUE(base::tokens_equal("abc", "abc"));
  EXPECT_FALSE(base::tokens_equal("abc", "abd"));
  EXPECT_FALSE(base::tokens_equal("abc", "abcd"));
}
