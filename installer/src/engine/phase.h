#pragma once
// The install phase of a component (and of a fetch job). The last three are final.
#include <string_view>

namespace installer {

enum class Phase { idle, queued, fetching, unpacking, verifying, waiting, installing, configuring, done, error, skipped };

// "idle", "queued", ... as events and JSON carry them.
std::string_view phase_name(Phase p);
// "Idle", "Queued", ... as the progress signature writes them.
std::string_view phase_title(Phase p);
constexpr bool is_final(Phase p) { return p == Phase::done || p == Phase::error || p == Phase::skipped; }

}  // namespace installer
