/*
 * Feeds literal texts to the JSON Reader and to the table-driven record layer above it, and
 * compares the result or the exact error message. A Reader moves forward through one text: read,
 * skip and step calls report failure by their return value, the reason stays in error(), and
 * finish() then rejects bytes left over after the value. The record and map tests go through
 * read_document, which gives the filled value or a message that ends in a position. Messages are
 * compared byte for byte, so rewording one means changing the tables here too.
 */
#include "base/json/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/json/record.h"

namespace base::json {
namespace {

// The reader's message without its position, or "ok".
std::string skip_message(std::string_view text) {
  Reader r(text);
  // finish() runs only after skip_value() succeeded, so the first problem is the one reported. For
  // "1 2" skip_value() accepts the 1 and finish() stops at the 2.
  if (r.skip_value() && r.finish()) return "ok";
  return r.error().message;
}

// The message depends on whether the text ended too soon or held a wrong byte. "1." ends where a
// digit is needed and is an EOF, while "1.e5" has a wrong byte there and is an invalid number.
// "[1" ends where a comma or bracket may follow and names the list, but "[1," ends where a value
// must come and names the value.
TEST(JsonSyntax, AcceptsWellFormedValuesAndRejectsTheRestWithItsMessage) {
  struct Case {
    // Built from a literal without a length, so a text holding a NUL byte would be cut off there.
    // Skipping a value still checks it: rows cover bad escapes, unpaired surrogates, invalid UTF-8
    // and, with 1e400, a number too large for a double.
    std::string text;
    std::string message;
  } cases[] = {
      {"null", "ok"},
      {" \t\r\n{\"a\": [1, -2, 3.5e-1, true, false, null, \"x\"], \"b\": {}} \n", "ok"},
      {"[]", "ok"},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\"", "ok"},
      {"\"caf\xc3\xa9 \xe2\x80\x93 \xf0\x9f\x98\x80\"", "ok"},
      {"", "EOF while parsing a value"},
      {"   \n ", "EOF while parsing a value"},
      {"\xef\xbb\xbf{}", "expected value"},
      {"{} {}", "trailing characters"},
      {"1 2", "trailing characters"},
      {"{}x", "trailing characters"},
      {"[1,]", "trailing comma"},
      {"{\"a\":1,}", "trailing comma"},
      {"[1 2]", "expected `,` or `]`"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}`"},
      {"{\"a\" 1}", "expected `:`"},
      {"{a:1}", "key must be a string"},
      {"{1:1}", "key must be a string"},
      {"[1", "EOF while parsing a list"},
      {"{\"a\":1", "EOF while parsing an object"},
      {"\"abc", "EOF while parsing a string"},
      {"[1,", "EOF while parsing a value"},
      {"01", "invalid number"},
      {"-01", "invalid number"},
      {"1.", "EOF while parsing a value"},
      {"1.e5", "invalid number"},
      {"1e", "EOF while parsing a value"},
      {"1e+x", "invalid number"},
      {"-", "EOF while parsing a value"},
      {"-a", "invalid number"},
      {"+1", "expected value"},
      {".5", "expected value"},
      {"tru", "EOF while parsing a value"},
      {"trux", "expected ident"},
      {"nul", "EOF while parsing a value"},
      {"NaN", "expected value"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\"\\x\"", "invalid escape"},
      {"\"\\u12G4\"", "invalid escape"},
      {"\"\\ud83d\"", "lone leading surrogate in hex escape"},
      {"\"\\ud83d\\u0041\"", "lone leading surrogate in hex escape"},
      {"\"\\ude00\"", "lone trailing surrogate in hex escape"},
      {"\"\xc0\x80\"", "invalid UTF-8 in string"},
      {"\"\xed\xa0\x80\"", "invalid UTF-8 in string"},
      {"\"\xf5\x80\x80\x80\"", "invalid UTF-8 in string"},
      {"\"\xe2\x80\"", "invalid UTF-8 in string"},
      {"\"\xff\"", "invalid UTF-8 in string"},
      {"{\"\xc3\":1}", "invalid UTF-8 in string"},
      {"1e400", "number out of range"},
      {"[-1e400]", "number out of range"},
      {"1e-400", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(skip_message(c.text), c.message) << c.text;
}

// Lines and columns count from 1, and a column counts bytes since the last newline. In the second
// text the third line is two spaces, 2, comma, bracket: the trailing comma is reported at the
// bracket, byte 5, because only there is it known to be trailing.
TEST(JsonSyntax, ReportsLineAndColumnOfTheByteWhereReadingStopped) {
  struct Case {
    std::string text;
    std::string described;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"{\n  \"a\": [1,\n  2,]\n}", "trailing comma at line 3 column 5"},
      {"[1]\n\n  x", "trailing characters at line 3 column 3"},
      {"{\"a\":\n\"\xff\"}", "invalid UTF-8 in string at line 2 column 2"},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    ASSERT_FALSE(r.skip_value() && r.finish()) << c.text;
    EXPECT_EQ(r.error().describe(), c.described) << c.text;
  }
}

// A whole number outside the target's range is an invalid value, but one written with a fraction
// or an exponent is an invalid type even if it is whole, like 1.0 or 1e1. The message quotes the
// number as written, so 18446744073709551616, one more than a u64 holds, appears in full. The
// unsigned read takes -0 as 0.
TEST(JsonNumbers, IntegerReadsFollowTheirRanges) {
  enum Kind { U64, U32, I32 };
  struct Case {
    Kind kind;
    std::string text;
    std::string expect;  // the value, or the message
  } cases[] = {
      {U64, "0", "0"},
      {U64, "18446744073709551615", "18446744073709551615"},
      {U64, "18446744073709551616", "invalid value: integer `18446744073709551616`, expected u64"},
      {U64, "-1", "invalid value: integer `-1`, expected u64"},
      {U64, "-0", "0"},
      {U64, "1.0", "invalid type: floating point `1.0`, expected u64"},
      {U64, "1e0", "invalid type: floating point `1e0`, expected u64"},
      {U64, "null", "invalid type: null, expected u64"},
      {U64, "\"5\"", "invalid type: string, expected u64"},
      {U64, "[5]", "invalid type: sequence, expected u64"},
      {U64, "", "EOF while parsing a value"},
      {U32, "4294967295", "4294967295"},
      {U32, "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {U32, "true", "invalid type: boolean `true`, expected u32"},
      {I32, "-2147483648", "-2147483648"},
      {I32, "2147483647", "2147483647"},
      {I32, "2147483648", "invalid value: integer `2147483648`, expected i32"},
      {I32, "-2147483649", "invalid value: integer `-2147483649`, expected i32"},
      {I32, "7.0", "invalid type: floating point `7.0`, expected i32"},
      {I32, "1e1", "invalid type: floating point `1e1`, expected i32"},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    std::string got;
    // The out variable must have the width of the read, hence a branch for each kind. finish() is
    // not called, so these rows say nothing about trailing bytes.
    if (c.kind == U64) {
      std::uint64_t v = 0;
      got = r.read_u64(v) ? std::to_string(v) : r.error().message;
    } else if (c.kind == U32) {
      std::uint32_t v = 0;
      got = r.read_u32(v) ? std::to_string(v) : r.error().message;
    } else {
      std::int32_t v = 0;
      got = r.read_i32(v) ? std::to_string(v) : r.error().message;
    }
    EXPECT_EQ(got, c.expect) << c.text;
  }
}

// The range is judged on the whole number, not on its exponent: 0.000000001e400 is 1e391 and still
// too large, and 0.000000001e-320 is 1e-329, below the smallest double, so it reads as zero.
TEST(JsonNumbers, FloatReadsFailAboveTheRangeAndGiveZeroBelowIt) {
  struct Case {
    std::string text;
    double value;
    std::string message;  // empty when the read succeeds
  } cases[] = {
      {"8", 8.0, ""},
      {"-2.5", -2.5, ""},
      {"1e2", 100.0, ""},
      {"123456789012345678901234567890", 1.2345678901234568e29, ""},
      {"1.7976931348623157e308", 1.7976931348623157e308, ""},
      {"4.9e-324", 4.9e-324, ""},
      {"1e-400", 0.0, ""},
      {"-1e-400", -0.0, ""},
      {"0.000000001e-320", 0.0, ""},
      {"1e400", 0, "number out of range"},
      {"-1e400", 0, "number out of range"},
      {"1.8e308", 0, "number out of range"},
      {"0.000000001e400", 0, "number out of range"},
      {"{}", 0, "invalid type: map, expected f64"},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    // No row expects 42, so a read that returns true without storing a value is caught.
    double v = 42;
    const bool ok = r.read_f64(v);
    EXPECT_EQ(ok ? std::string() : r.error().message, c.message) << c.text;
    if (ok) {
      EXPECT_EQ(v, c.value) << c.text;
      // -0.0 equals 0.0, so only the sign bit shows that -1e-400 kept its minus.
      EXPECT_EQ(std::signbit(v), std::signbit(c.value)) << c.text;
    }
  }
}

// A JSON text of `depth` nested arrays.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Skipping and keeping a value must agree on the limit: 127 open containers pass and 128 fail.
// Each way gets a fresh Reader, because a Reader moves on through its text and keeps its first
// error.
TEST(JsonDepth, AtMost127ContainersNestWhetherSkippedOrKept) {
  for (int depth : {126, 127, 128, 200}) {
    const std::string text = nested_arrays(depth);
    const bool fits = depth <= 127;
    {
      Reader r(text);
      EXPECT_EQ(r.skip_value() && r.finish(), fits) << "skip, depth " << depth;
      if (!fits) {
        EXPECT_EQ(r.error().message, "recursion limit exceeded");
      }
    }
    {
      Reader r(text);
      nlohmann::json v;
      EXPECT_EQ(r.read_value(v) && r.finish(), fits) << "value, depth " << depth;
      if (!fits) {
        EXPECT_EQ(r.error().message, "recursion limit exceeded");
      }
    }
  }
  // The budget is given back when a container closes: siblings do not add up.
  std::string wide = "[";
  // With the outer array open, a sibling reaches depth 121, within the limit. If closing did not
  // give depth back, the second sibling would reach 241 and fail.
  for (int i = 0; i < 300; ++i) wide += (i ? "," : "") + nested_arrays(120);
  wide += "]";
  Reader r(wide);
  EXPECT_TRUE(r.skip_value() && r.finish()) << r.error().describe();
}

// A later duplicate replaces the earlier value whole and is not merged with it: of the two "a"
// objects only k and j of the second remain. The dump is sorted because nlohmann::json keeps
// object members in a sorted map by default.
TEST(JsonFreeValues, KeepNumberKindsSortKeysAndLetLaterDuplicatesWin) {
  Reader r(R"({"b": 1, "a": {"z": -5, "y": 5.0, "x": 1e2, "w": 18446744073709551616, "v": -0},
              "b": [true, null, "\u00e9\n"], "a": {"k": 18446744073709551615, "j": -9223372036854775808}})");
  nlohmann::json v;
  ASSERT_TRUE(r.read_value(v) && r.finish()) << r.error().describe();
  EXPECT_EQ(v.dump(), R"({"a":{"j":-9223372036854775808,"k":18446744073709551615},"b":[true,null,"é\n"]})");
  EXPECT_TRUE(v["a"]["k"].is_number_unsigned());
  // is_number_integer() is also true for unsigned numbers, so the second check is what proves the
  // signed kind.
  EXPECT_TRUE(v["a"]["j"].is_number_integer() && !v["a"]["j"].is_number_unsigned());

  // The members of the first "a" above were lost to its duplicate, so their number kinds are
  // checked in a text of their own. The dump below also shows that read_value() replaces what v
  // held before.
  Reader r2(R"({"z": -5, "y": 5.0, "x": 1e2, "w": 18446744073709551616, "v": -0, "u": 7})");
  ASSERT_TRUE(r2.read_value(v) && r2.finish()) << r2.error().describe();
  EXPECT_TRUE(v["z"].is_number_integer() && !v["z"].is_number_unsigned());
  EXPECT_TRUE(v["y"].is_number_float());
  EXPECT_TRUE(v["x"].is_number_float());
  // 18446744073709551616 is one past the largest unsigned 64-bit integer, so it is kept as a
  // double instead of failing as read_u64() would.
  EXPECT_TRUE(v["w"].is_number_float());
  // -0 becomes the unsigned integer 0, so its sign is gone from the dump.
  EXPECT_TRUE(v["v"].is_number_unsigned());
  EXPECT_TRUE(v["u"].is_number_unsigned());
  EXPECT_EQ(v.dump(), R"({"u":7,"v":0,"w":1.8446744073709552e+19,"x":100.0,"y":5.0,"z":-5})");
}

// Walks a text the way a hand-written reader does: enter a container, step to an Item, then read,
// skip or enter that value before the next step. A step that finds the closing bracket gives End
// and leaves the container.
TEST(JsonCursor, StepsThroughKeysAndElementsWithDecodedKeys) {
  Reader r(R"( {"plain": [1, {"x": 2}, []], "esc\"aped\u0041": "v", "last": {}} )");
  ASSERT_EQ(r.peek(), Token::Object);
  ASSERT_TRUE(r.enter_object());
  std::string_view key;
  ASSERT_EQ(r.next_key(key), Step::Item);
  EXPECT_EQ(key, "plain");
  ASSERT_TRUE(r.enter_array());
  ASSERT_EQ(r.next_element(), Step::Item);
  std::uint64_t n = 0;
  ASSERT_TRUE(r.read_u64(n));
  EXPECT_EQ(n, 1u);
  ASSERT_EQ(r.next_element(), Step::Item);
  // peek() tells the kind without consuming anything, so skip_value() still finds the whole
  // object.
  EXPECT_EQ(r.peek(), Token::Object);
  ASSERT_TRUE(r.skip_value());
  std::size_t rest = 0;
  // Two of the three elements are used up, so the count is 1. The call also moves past the closing
  // bracket: the next step is already a key of the outer object.
  ASSERT_TRUE(r.count_rest(rest));
  EXPECT_EQ(rest, 1u);
  ASSERT_EQ(r.next_key(key), Step::Item);
  EXPECT_EQ(key, "esc\"apedA");
  std::string s;
  ASSERT_TRUE(r.read_string(s));
  EXPECT_EQ(s, "v");
  ASSERT_EQ(r.next_key(key), Step::Item);
  EXPECT_EQ(key, "last");
  ASSERT_TRUE(r.enter_object());
  // The first End closes the empty inner object and the second closes the outer one. Without both,
  // finish() would still find a closing brace.
  EXPECT_EQ(r.next_key(key), Step::End);
  EXPECT_EQ(r.next_key(key), Step::End);
  EXPECT_TRUE(r.finish());
}

TEST(JsonCursor, KeepsTheFirstFailure) {
  Reader r("[1, x]");
  ASSERT_TRUE(r.enter_array());
  ASSERT_EQ(r.next_element(), Step::Item);
  ASSERT_TRUE(r.skip_value());
  // The step gives Item because something follows the comma. Whether it is a value is found out
  // only by skip_value(), which fails on the x at column 5.
  ASSERT_EQ(r.next_element(), Step::Item);
  EXPECT_FALSE(r.skip_value());
  EXPECT_EQ(r.error().message, "expected value");
  EXPECT_FALSE(r.fail("later"));
  // After a failure a step gives Error and not End, so a loop must tell the two apart or it would
  // take a broken array for a finished one.
  EXPECT_EQ(r.next_element(), Step::Error);
  EXPECT_EQ(r.error().message, "expected value");
  EXPECT_EQ(r.error().column, 5u);
}

// A small record exercising the table-driven reader.
struct Sample {
  std::string name;
  // The default is not zero so that an untouched member shows: rows without a count expect 7.
  std::uint64_t count = 7;
  // An optional member takes null as no value, while null for the plain string above is an error.
  std::optional<std::string> note;
  bool flag = false;
  std::vector<std::string> tags;
  bool operator==(const Sample&) const = default;
};

// The order of the rows matters. It is the element order of the array form, the index that
// field_id() returns, and the order in which missing fields are reported: an empty object names
// name, not flag. A field without kRequired may be absent and then keeps its default.
constexpr RecordTable<Sample, 5> kSample{"struct Sample",
                                         {{
                                             field<&Sample::name>("name", kRequired),
                                             field<&Sample::count>("count"),
                                             field<&Sample::note>("note"),
                                             field<&Sample::flag>("flag", kRequired),
                                             field<&Sample::tags>("tags"),
                                         }}};

// Ties Sample to its key table, so a caller needs just a reader and a Sample. The tests below give
// read_document no table.
bool read_into(Reader& r, Sample& out) { return read_record(r, kSample, out); }

std::string message_of(const Result<Sample>& r) {
  if (r.ok()) return "ok";
  // If the text has no position, find() gives npos and substr() keeps the whole message.
  return r.error().substr(0, r.error().find(" at line "));
}

// In the object form keys match by exact case, so "Name" is an unknown key. Unknown keys may
// repeat and their values are dropped, but those values must still be valid JSON. A known key may
// appear once.
TEST(JsonRecords, ReadObjectAndArrayFormsByTheKeyTable) {
  struct Case {
    std::string text;
    // In the array form a length error for too few elements gives the index of the first required
    // field not reached, not the number of elements: ["a"] and ["a", 1] both say 3, the place of
    // flag, since count and note may be absent. With too many elements they are all counted,
    // giving 6 or 8.
    std::string message;
    Sample expect;
  } cases[] = {
      {R"({"name": "a", "flag": true})", "ok", {"a", 7, std::nullopt, true, {}}},
      {R"({"flag": false, "tags": ["x", "y"], "note": null, "name": "a", "count": 3})", "ok",
       {"a", 3, std::nullopt, false, {"x", "y"}}},
      {R"({"name": "a", "flag": true, "note": "n", "Name": 5, "extra": {"deep": [1, {"x": null}]}})", "ok",
       {"a", 7, "n", true, {}}},
      {R"({"name": "a", "flag": true, "x": 1, "x": 2})", "ok", {"a", 7, std::nullopt, true, {}}},
      {R"(["a", 3, "n", true, ["t"]])", "ok", {"a", 3, "n", true, {"t"}}},
      {R"(["a", 3, null, true])", "ok", {"a", 3, std::nullopt, true, {}}},
      {R"({"flag": true})", "missing field `name`", {}},
      {R"({})", "missing field `name`", {}},
      {R"({"name": "a"})", "missing field `flag`", {}},
      {R"({"name": "a", "NAME": "b"})", "missing field `flag`", {}},
      {R"({"name": "a", "name": "a", "flag": true})", "duplicate field `name`", {}},
      // The repeat fails before its value is read, however broken that value is.
      {R"({"name": "a", "flag": true, "flag": ]]]})", "duplicate field `flag`", {}},
      {R"({"name": "a", "flag": true, "other": [1,]})", "trailing comma", {}},
      {"{\"name\": \"a\", \"flag\": true, \"other\": \"\xff\"}", "invalid UTF-8 in string", {}},
      {R"({"name": null, "flag": true})", "invalid type: null, expected a string", {}},
      {R"({"name": "a", "flag": null})", "invalid type: null, expected a boolean", {}},
      {R"({"name": "a", "flag": true, "tags": null})", "invalid type: null, expected a sequence", {}},
      {R"({"name": "a", "flag": true, "tags": [1]})", "invalid type: integer `1`, expected a string", {}},
      {R"({"name": "a", "flag": true, "count": -1})", "invalid value: integer `-1`, expected u64", {}},
      {R"(["a"])", "invalid length 3, expected struct Sample with 5 elements", {}},
      {R"(["a", 1])", "invalid length 3, expected struct Sample with 5 elements", {}},
      {R"([])", "invalid length 0, expected struct Sample with 5 elements", {}},
      {R"(["a", 1, null, true, [], 0])", "invalid length 6, expected struct Sample with 5 elements", {}},
      {R"(["a", 1, null, true, [], 0, {}, 2])", "invalid length 8, expected struct Sample with 5 elements", {}},
      {R"([1, 1, null, true])", "invalid type: integer `1`, expected a string", {}},
      {R"(null)", "invalid type: null, expected struct Sample", {}},
      {R"("a")", "invalid type: string, expected struct Sample", {}},
      {R"(7.5)", "invalid type: floating point `7.5`, expected struct Sample", {}},
      {R"({"name": "a", "flag": true} x)", "trailing characters", {}},
  };
  for (const auto& c : cases) {
    const auto got = read_document<Sample>(c.text);
    EXPECT_EQ(message_of(got), c.message) << c.text;
    // A row that should fail but was read is already reported above, and its expect is just an
    // empty Sample, so comparing it would only add noise.
    if (got.ok() && c.message == "ok") {
      EXPECT_EQ(*got, c.expect) << c.text;
    }
  }
}

TEST(JsonRecords, ErrorTextCarriesThePosition) {
  const auto got = read_document<Sample>("{\n  \"name\": \"a\"\n}");
  ASSERT_FALSE(got.ok());
  // A missing field is known only once the object closes, so the position is that of the closing
  // brace.
  EXPECT_EQ(got.error(), "missing field `flag` at line 3 column 1");
  // Indexes count from 0 in table order, and -1 means no field has exactly this name.
  EXPECT_EQ(field_id(kSample, "flag"), 3);
  EXPECT_EQ(field_id(kSample, "Flag"), -1);
}

// A string map has no key table, so a repeated key is no error here: b ends as "z". It has no
// array form either, so ["a"] is a wrong type and not a length error.
TEST(JsonStringMap, LaterDuplicatesWinAndOnlyStringsAreValues) {
  struct Case {
    std::string text;
    std::string message;
    std::map<std::string, std::string> expect;
  } cases[] = {
      {R"({"b": "x", "a": "y", "b": "z"})", "ok", {{"a", "y"}, {"b", "z"}}},
      {R"({})", "ok", {}},
      {R"(null)", "invalid type: null, expected a map", {}},
      {R"(["a"])", "invalid type: sequence, expected a map", {}},
      {R"({"a": null})", "invalid type: null, expected a string", {}},
      {R"({"a": 1})", "invalid type: integer `1`, expected a string", {}},
  };
  for (const auto& c : cases) {
    const auto got = read_document<std::map<std::string, std::string>>(c.text);
    // Cuts off the position as message_of() does, which takes only a Result<Sample>.
    EXPECT_EQ(got.ok() ? "ok" : got.error().substr(0, got.error().find(" at line ")), c.message) << c.text;
    if (got.ok()) {
      EXPECT_EQ(*got, c.expect) << c.text;
    }
  }
}

}  // namespace
}  // namespace base::json
