#pragma once
// Times as the programs write them into files and answers.
#include <chrono>
#include <string>

namespace base {

// The UTC time as 2026-03-09T07:05:00Z (whole seconds; a time before 1970 counts as 1970).
std::string utc_timestamp(std::chrono::system_clock::time_point t);

}  // namespace base
