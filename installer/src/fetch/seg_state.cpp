/*
 * Splits a file size into byte ranges and carries that plan, with the progress of each range, to
 * and from JSON text. Reading a record checks its form and its validator, not whether the ranges
 * fit together. A caller therefore has to pass the result through segments_cover before resuming
 * from it.
 */
#include "installer/src/fetch/seg_state.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json/record.h"
#include "installer/src/paths/validator.h"

namespace installer {

std::vector<Segment> plan_segments(std::uint64_t size) {
  std::uint64_t n = size / kSegmentUnit;
  n = std::clamp<std::uint64_t>(n, kMinSegments, kMaxSegments);
  // Rounded up so that n pieces reach the end: 3 bytes in 2 segments gives a length of 2, hence
  // 0-1 and 2-2.
  const std::uint64_t len = size / n + (size % n != 0 ? 1 : 0);
  std::vector<Segment> out;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t start = i * len;
    const std::uint64_t stop = std::min(size, (i + 1) * len);
    // For size 1 the second piece would start at 1, past the last byte 0. Size 0 makes stop 0, and
    // stop - 1 would wrap around.
    if (stop == 0 || start > stop - 1) continue;
    out.push_back(Segment{start, stop - 1, 0});
  }
  return out;
}

bool read_into(base::json::Reader& r, Segment& out) {
  if (!r.enter_array("a segment [start, end, done]")) return false;
  std::uint64_t* parts[] = {&out.start, &out.end, &out.done};
  for (std::uint64_t* p : parts) {
    const auto step = r.next_element();
    if (step == base::json::Step::Error) return false;
    if (step == base::json::Step::End) return r.fail("a segment holds three numbers");
    if (!r.read_u64(*p)) return false;
  }
  // One more step past the third number must find the end of the array; a fourth element is an
  // error.
  const auto step = r.next_element();
  if (step == base::json::Step::Error) return false;
  if (step == base::json::Step::Item) return r.fail("a segment holds three numbers");
  return true;
}

namespace {
constexpr base::json::RecordTable<SegState, 4> kSegStateRecord{
    "struct SegState",
    {base::json::field<&SegState::url>("url", base::json::kRequired),
     base::json::field<&SegState::total>("total", base::json::kRequired),
     base::json::field<&SegState::segs>("segs", base::json::kRequired),
     base::json::field<&SegState::validator>("validator")}};
}  // namespace

bool read_into(base::json::Reader& r, SegState& out) { return base::json::read_record(r, kSegStateRecord, out); }

std::optional<SegState> read_seg_state(std::string_view text) {
  auto r = base::json::read_document<SegState>(text);
  // The validator goes back to the server in a request header.
  if (!r || (r->validator && !is_validator_text(*r->validator))) return std::nullopt;
  return std::move(*r);
}

std::string seg_state_json(const SegState& state) {
  // The file's own key order, not the sorted order of other JSON this program writes.
  nlohmann::ordered_json j;
  j["url"] = state.url;
  j["total"] = state.total;
  nlohmann::ordered_json segs = nlohmann::ordered_json::array();
  for (const auto& s : state.segs) segs.push_back({s.start, s.end, s.done});
  j["segs"] = std::move(segs);
  if (state.validator) j["validator"] = *state.validator;
  // With the replace handler, invalid UTF-8 in a string becomes a replacement character instead of
  // making dump throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool segments_cover(const std::vector<Segment>& segs, std::uint64_t total) {
  if (segs.empty() || total == 0) return false;
  std::uint64_t next = 0;
  for (const auto& s : segs) {
    // The order matters: end is known to be at least start before length() subtracts them, and
    // below total before end + 1 is taken. For total 10, 0-4 then 5-9 passes, while 0-4 then 6-9
    // fails because next is 5.
    if (s.start != next || s.end < s.start || s.end >= total || s.done > s.length()) return false;
    next = s.end + 1;
  }
  return next == total;
}

}  // namespace installer
