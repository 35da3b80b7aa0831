#pragma once
// The web engine must be at least as new as the one of the Safari 16.4 generation (branch 615).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/native/system_facts.h"
#include "platform/env/env.h"

namespace app {

inline constexpr std::uint32_t kWebkitFloor = 615;

// The branch of a version text: the last three digits of the part before the first ".", which
// must be at least three digits and nothing else. 18615.1.26 -> 615; 12.1 -> none.
std::optional<std::uint32_t> webkit_branch(std::string_view version);

// The Safari name shown for a branch below the floor ("13 or older" .. "16.0–16.3").
std::string safari_generation(std::uint32_t branch);

// The alert text for an engine below the floor (double quotes turned into single quotes).
std::string webkit_floor_message(std::string_view macos, std::string_view safari);

// True when the alert's answer was the Software Update button.
bool answer_wants_software_update(const std::optional<std::string>& answer);

// Logs the fatal line, shows the alert (not in self-test mode), opens the software updater when
// asked to, and ends the process with status 1. Main thread, during start-up.
[[noreturn]] void enforce_webkit_floor(platform::Env& env, const std::string& version, std::uint32_t branch,
                                       const std::string& macos, bool selftest);

// The start-up check: warns and goes on when the version has no branch, goes on from the floor
// up, and ends the process through enforce_webkit_floor below it.
void check_webkit_floor(platform::Env& env, const SystemFacts& facts, bool selftest);

}  // namespace app
