// The resume record (<target>.part.json) comes from disk, where a crash, another build or a user
// may have left anything: it must be read or refused, never trusted past what it can describe (its
// validator included, which goes back to the server in a request header).
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/text/utf8.h"
#include "installer/src/fetch/seg_state.h"
#include "installer/src/paths/validator.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto state = installer::read_seg_state(text)) {
    // A validator that was read goes into a request header: plain text only.
    if (state->validator && !installer::is_validator_text(*state->validator)) __builtin_trap();
    // What is written back reads back the same (texts that are not UTF-8 are replaced on the way).
    if (base::is_valid_utf8(state->url)) {
      const auto again = installer::read_seg_state(installer::seg_state_json(*state));
      if (!again || !(*again == *state)) __builtin_trap();
    }
    if (installer::segments_cover(state->segs, state->total)) {
      std::uint64_t sum = 0;
      for (const auto& s : state->segs) {
        if (s.done > s.length() || s.end >= state->total) __builtin_trap();
        sum += s.length();
      }
      if (sum != state->total) __builtin_trap();
    }
  }
  if (size >= 8) {
    std::uint64_t total = 0;
    std::memcpy(&total, data, 8);
    total &= (std::uint64_t{1} << 50) - 1;  // up to a petabyte
    if (total > 0 && !installer::segments_cover(installer::plan_segments(total), total)) __builtin_trap();
  }
  return 0;
}
