/*
 * Checks the bookkeeping that lets a segmented download resume: how a file size is cut into
 * segments, how the record of their progress is written and read as JSON, and which segment lists
 * are accepted for a file. A segment is written {start, end, done} with an inclusive end, so {0,
 * 4, 5} is five bytes long and complete. The tests call plain functions on values, need no server
 * or disk, and share no state.
 */
#include "installer/src/fetch/seg_state.h"

#include <gtest/gtest.h>

namespace installer {
namespace {

// Held in 64 bits because the sizes below outgrow 32: 5000 * MiB is 5,242,880,000, above the
// 4,294,967,295 that an unsigned 32-bit integer can hold.
constexpr std::uint64_t MiB = 1024 * 1024;

// The cases fit a count of whole 48 MiB units, held between 2 and 8, and a segment length rounded
// up: 100 MiB holds two whole units, so it gives two segments of 50 MiB, and 3 bytes over two
// segments give a length of 2, which leaves one byte for the last.
TEST(SegmentPlan, CutsTheFileInto48MiBUnitsBetweenTwoAndEightSegments) {
  struct Case {
    std::uint64_t size;
    std::vector<Segment> segs;
  } cases[] = {
      {48 * MiB, {{0, 24 * MiB - 1, 0}, {24 * MiB, 48 * MiB - 1, 0}}},
      {100 * MiB, {{0, 50 * MiB - 1, 0}, {50 * MiB, 100 * MiB - 1, 0}}},
      {144 * MiB, {{0, 48 * MiB - 1, 0}, {48 * MiB, 96 * MiB - 1, 0}, {96 * MiB, 144 * MiB - 1, 0}}},
      {48 * MiB + 1, {{0, 24 * MiB, 0}, {24 * MiB + 1, 48 * MiB, 0}}},
      {3, {{0, 1, 0}, {2, 2, 0}}},
      {1, {{0, 0, 0}}},  // the second segment would be empty
  };
  for (const auto& c : cases) EXPECT_EQ(plan_segments(c.size), c.segs) << c.size;

  // 400 / 48 gives eight whole units, the upper bound, and 400 / 8 makes the segments 50 MiB long.
  const auto eight = plan_segments(400 * MiB);
  ASSERT_EQ(eight.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(eight[i], (Segment{i * 50 * MiB, (i + 1) * 50 * MiB - 1, 0}));
  EXPECT_EQ(plan_segments(5000 * MiB).size(), 8u);
  EXPECT_EQ(plan_segments(5000 * MiB).back().end, 5000 * MiB - 1);
}

TEST(SegState, IsWrittenCompactlyInItsOwnKeyOrderTheValidatorLastWhenThereIsOne) {
  SegState s{"http://h/a \"b\"", 100 * MiB, {{0, 50 * MiB - 1, MiB}, {50 * MiB, 100 * MiB - 1, 0}}, std::nullopt};
  EXPECT_EQ(seg_state_json(s),
            R"({"url":"http://h/a \"b\"","total":104857600,"segs":[[0,52428799,1048576],[52428800,104857599,0]]})");
  EXPECT_EQ(read_seg_state(seg_state_json(s)), s);
  // The quotes of an ETag are part of its value, so they are stored with it and appear escaped in
  // the JSON.
  s.validator = "\"v1\"";
  EXPECT_EQ(seg_state_json(s), R"({"url":"http://h/a \"b\"","total":104857600,"segs":[[0,52428799,1048576],)"
                               R"([52428800,104857599,0]],"validator":"\"v1\""})");
  EXPECT_EQ(read_seg_state(seg_state_json(s)), s);
}

// One bad part makes the reader return std::nullopt for the whole record instead of a partly
// filled one, whereas key order, unknown keys and surrounding whitespace make no difference.
TEST(SegState, ReaderTakesEitherFormAndRefusesEverythingElse) {
  const SegState expected{"u", 10, {{0, 4, 1}, {5, 9, 0}}, std::nullopt};
  SegState tagged = expected;
  tagged.validator = "Tue, 02 Jan 2024 10:00:00 GMT";
  struct Case {
    std::string text;
    std::optional<SegState> state;
  } cases[] = {
      {R"({"url":"u","total":10,"segs":[[0,4,1],[5,9,0]]})", expected},
      // A record of a build that kept no validator, or with none: of no known version.
      {R"({"url":"u","total":10,"segs":[[0,4,1],[5,9,0]],"validator":null})", expected},
      {R"({"validator":"Tue, 02 Jan 2024 10:00:00 GMT","url":"u","total":10,"segs":[[0,4,1],[5,9,0]]})", tagged},
      {R"(["u",10,[[0,4,1],[5,9,0]],"Tue, 02 Jan 2024 10:00:00 GMT"])", tagged},
      // A validator goes back to the server in a header: only plain text.
      {R"({"url":"u","total":10,"segs":[[0,4,1],[5,9,0]],"validator":"\"v1\"\r\nX-Evil: 1"})", std::nullopt},
      {R"({"url":"u","total":10,"segs":[[0,4,1],[5,9,0]],"validator":""})", std::nullopt},
      {R"({"url":"u","total":10,"segs":[[0,4,1],[5,9,0]],"validator":" v"})", std::nullopt},
      {R"({"url":"u","total":10,"segs":[[0,4,1],[5,9,0]],"validator":"caf\u00e9"})", std::nullopt},
      {R"({"url":"u","total":10,"segs":[[0,4,1],[5,9,0]],"validator":")" + std::string(257, 'a') + R"("})", std::nullopt},
      {R"({"url":"u","total":10,"segs":[[0,4,1],[5,9,0]],"validator":7})", std::nullopt},
      {R"({"url":"u","total":10,"segs":[[0,4,1],[5,9,0]],"validator":"a","validator":"a"})", std::nullopt},
      {R"(["u",10,[[0,4,1],[5,9,0]],"v","extra"])", std::nullopt},
      {" \t\r\n{\"segs\":[[0,4,1],[5,9,0]],\"x\":{\"y\":[1]},\"total\":10,\"url\":\"u\"} \n", expected},
      {R"(["u",10,[[0,4,1],[5,9,0]]])", expected},
      {R"({"url":"u","total":10})", std::nullopt},                                  // missing key
      {R"({"url":"u","url":"u","total":10,"segs":[]})", std::nullopt},              // repeated key
      {R"({"url":"u","total":10,"segs":[[0,4],[5,9,0]]})", std::nullopt},           // two numbers
      {R"({"url":"u","total":10,"segs":[[0,4,1,2],[5,9,0]]})", std::nullopt},       // four numbers
      {R"({"url":"u","total":10,"segs":[[0,-4,1],[5,9,0]]})", std::nullopt},        // negative
      {R"({"url":"u","total":10.0,"segs":[[0,4,1],[5,9,0]]})", std::nullopt},       // not an integer
      {R"({"url":"u","total":18446744073709551616,"segs":[]})", std::nullopt},      // over 64 bits
      {R"({"url":7,"total":10,"segs":[]})", std::nullopt},                          // wrong type
      {R"({"url":"u","total":10,"segs":[[0,4,1],[5,9,0]]} x)", std::nullopt},       // trailing text
      {"", std::nullopt},
      {R"(["u",10])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_seg_state(c.text), c.state) << c.text;
}

// A list passes when it starts at byte 0, each segment starts one past the previous end, the last
// ends at total - 1 and no done exceeds end - start + 1. For {0, 4} that length is 5, so a done of
// 5 passes and 6 does not.
TEST(SegState, OnlySegmentsThatTileTheFileDescribeIt) {
  struct Case {
    std::vector<Segment> segs;
    std::uint64_t total;
    bool ok;
  } cases[] = {
      {{{0, 4, 5}, {5, 9, 0}}, 10, true},
      {{{0, 9, 3}}, 10, true},
      {{{0, 4, 6}, {5, 9, 0}}, 10, false},  // more done than its length
      {{{0, 4, 0}, {6, 9, 0}}, 10, false},  // a gap
      {{{0, 5, 0}, {5, 9, 0}}, 10, false},  // an overlap
      {{{0, 4, 0}, {5, 10, 0}}, 10, false}, // past the end
      {{{0, 4, 0}}, 10, false},             // short of the end
      {{{5, 9, 0}, {0, 4, 0}}, 10, false},  // out of order
      {{{4, 2, 0}}, 10, false},
      {{}, 10, false},
  };
  for (const auto& c : cases) EXPECT_EQ(segments_cover(c.segs, c.total), c.ok) << seg_state_json({"", c.total, c.segs, std::nullopt});
}

}  // namespace
}  // namespace installer
