#pragma once
// The plan of a segmented download and its resume record, SegState, kept in <target>.part.json:
//   {"url":"…","total":N,"segs":[[start,end,done],…],"validator":"…"}
// written compactly in exactly that key order (a later run, possibly of another build, reads it
// back; "validator" only when there is one, so builds that do not know it skip it), read strictly
// (object in any key order or array form; unknown keys skipped; a missing or repeated key, a wrong
// type, a negative number, a triple of another length, a validator that is not plain text
// (validator.h) or trailing text make it unreadable). A record without a validator, such as one of
// an older build, is of no known version of the server's file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/reader.h"

namespace installer {

inline constexpr std::uint64_t kSegmentUnit = 48ull * 1024 * 1024;  // 50,331,648 bytes
inline constexpr std::size_t kMinSegments = 2;
inline constexpr std::size_t kMaxSegments = 8;

struct Segment {
  std::uint64_t start = 0;
  std::uint64_t end = 0;   // inclusive
  std::uint64_t done = 0;  // bytes of the segment on disk, from its start
  std::uint64_t length() const { return end - start + 1; }
  bool operator==(const Segment&) const = default;
};

struct SegState {
  std::string url;
  std::uint64_t total = 0;
  std::vector<Segment> segs;
  // The server's validator of the version whose bytes the segments hold (validator.h).
  std::optional<std::string> validator;
  bool operator==(const SegState&) const = default;
};

// size / 48 MiB segments (at least 2, at most 8) of size / n bytes rounded up, the last one
// shorter; empty segments left out.
std::vector<Segment> plan_segments(std::uint64_t size);

// The record from the text of a .part.json; nothing when it is unreadable.
std::optional<SegState> read_seg_state(std::string_view text);

// The compact JSON text of the record.
std::string seg_state_json(const SegState& state);

// Whether the record's segments can describe a file of `total` bytes: in order, each within
// the file, one after the other from byte 0 to the last, none claiming more than its length.
bool segments_cover(const std::vector<Segment>& segs, std::uint64_t total);

bool read_into(base::json::Reader& r, Segment& out);
bool read_into(base::json::Reader& r, SegState& out);

}  // namespace installer
