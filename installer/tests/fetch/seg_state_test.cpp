#include "installer/src/fetch/seg_state.h"

#include <gtest/gtest.h>

namespace installer {
namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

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

  const auto eight = plan_segments(400 * MiB);
  ASSERT_EQ(eight.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(eight[i], (Segment{i * 50 * MiB, (i + 1) * 50 * MiB - 1, 0}));
  EXPECT_EQ(plan_segments(5000 * MiB).size(), 8u);
  EXPECT_EQ(plan_segments(5000 * MiB).back().end, 5000 * MiB - 1);
}

TEST(SegState, IsWrittenCompactlyInItsOwnKeyOrder) {
  const SegState s{"http://h/a \"b\"", 100 * MiB, {{0, 50 * MiB - 1, MiB}, {50 * MiB, 100 * MiB - 1, 0}}};
  EXPECT_EQ(seg_state_json(s),
            R"({"url":"http://h/a \"b\"","total":104857600,"segs":[[0,52428799,1048576],[52428800,104857599,0]]})");
  EXPECT_EQ(read_seg_state(seg_state_json(s)), s);
}

TEST(SegState, ReaderTakesEitherFormAndRefusesEverythingElse) {
  const SegState expected{"u", 10, {{0, 4, 1}, {5, 9, 0}}};
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"url":"u","total":10,"segs":[[0,4,1],[5,9,0]]})", true},
      {" \t\r\n{\"segs\":[[0,4,1],[5,9,0]],\"x\":{\"y\":[1]},\"total\":10,\"url\":\"u\"} \n", true},
      {R"(["u",10,[[0,4,1],[5,9,0]]])", true},
      {R"({"url":"u","total":10})", false},                                  // missing key
      {R"({"url":"u","url":"u","total":10,"segs":[]})", false},              // repeated key
      {R"({"url":"u","total":10,"segs":[[0,4],[5,9,0]]})", false},           // two numbers
      {R"({"url":"u","total":10,"segs":[[0,4,1,2],[5,9,0]]})", false},       // four numbers
      {R"({"url":"u","total":10,"segs":[[0,-4,1],[5,9,0]]})", false},        // negative
      {R"({"url":"u","total":10.0,"segs":[[0,4,1],[5,9,0]]})", false},       // not an integer
      {R"({"url":"u","total":18446744073709551616,"segs":[]})", false},      // over 64 bits
      {R"({"url":7,"total":10,"segs":[]})", false},                          // wrong type
      {R"({"url":"u","total":10,"segs":[[0,4,1],[5,9,0]]} x)", false},       // trailing text
      {"", false},
      {R"(["u",10])", false},
  };
  for (const auto& c : cases) {
    const auto got = read_seg_state(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    if (got && c.ok) {
      EXPECT_EQ(*got, expected) << c.text;
    }
  }
}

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
  for (const auto& c : cases) EXPECT_EQ(segments_cover(c.segs, c.total), c.ok) << seg_state_json({"", c.total, c.segs});
}

}  // namespace
}  // namespace installer
