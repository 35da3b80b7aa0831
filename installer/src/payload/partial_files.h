#pragma once
// The side files of a download target T: T.part (the bytes in transfer), T.part.json (the resume
// record of a segmented transfer) and T.ok (the verified SHA-256). Each suffix is appended to
// the whole path, so the file's own extension stays.
#include <string>
#include <string_view>

#include "platform/env/env.h"

namespace installer {

std::string part_path(std::string_view target);        // T.part
std::string part_state_path(std::string_view target);  // T.part.json
// The side file the resume record is replaced through.
std::string part_state_tmp_path(std::string_view target);

// Removes T, T.part, T.part.json (and its side file) and T.ok, in that order; a file that is
// missing or cannot be removed is passed over. Never fails; blocks on the file system only.
void remove_partials(platform::Env& env, std::string_view target);

}  // namespace installer
