#pragma once
// Time limits from the manifest are unsigned 64-bit counts; a count that no clock can hold is
// saturated, so a huge `timeoutMs` or `timeoutSec` means "practically forever", never an overflow
// or a deadline in the past.
#include <chrono>
#include <cstdint>

#include "installer/src/manifest/manifest.h"

namespace installer {

// Saturated at nanoseconds::max() (about 292 years).
std::chrono::nanoseconds duration_from_ms(std::uint64_t ms);
std::chrono::nanoseconds duration_from_secs(std::uint64_t secs);

// now + d, saturated at the clock's largest time point (d >= 0).
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now,
                                                     std::chrono::nanoseconds d);

// The live manifest request's limit (`timeoutMs`).
std::chrono::nanoseconds manifest_request_timeout(const Remote& remote);
// How long a step's health URL is polled (`timeoutSec`, 30 s when absent).
std::chrono::nanoseconds health_wait_timeout(const PostStep& step);

}  // namespace installer
