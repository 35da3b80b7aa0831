#pragma once
// apt-get's status lines (APT::Status-Fd), read by the administrator helper.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace installer {

// An apt-get status line ("pmstatus:pkg:percent:text") as a progress value; nothing for any other
// line and for a percent that is no number. A percent that is not finite gives a null progress.
std::optional<nlohmann::json> apt_progress(std::string_view line);

}  // namespace installer
