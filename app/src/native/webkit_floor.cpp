/*
 * Compares the WebKit branch with the floor at start-up and ends the process when it is too old.
 * check_webkit_floor() parses the version and returns if the branch is new enough or unreadable;
 * otherwise enforce_webkit_floor() names the Safari generation, logs, asks the user and exits.
 */
#include "app/src/native/webkit_floor.h"
#include "app/src/common/quick_exit.h"

#include <cstdlib>

#include "app/src/common/log.h"

namespace app {

std::optional<std::uint32_t> webkit_branch(std::string_view version) {
  // Without a "." find() gives npos, and substr() then takes the whole text.
  const std::string_view head = version.substr(0, version.find('.'));
  if (head.size() < 3) return std::nullopt;
  for (char c : head) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  const std::string_view last = head.substr(head.size() - 3);
  // For "18615.1.26" the head is "18615" and its last digits give 6 * 100 + 1 * 10 + 5 = 615.
  return static_cast<std::uint32_t>((last[0] - '0') * 100 + (last[1] - '0') * 10 + (last[2] - '0'));
}

std::string safari_generation(std::uint32_t branch) {
  if (branch <= 609) return "13 or older";
  switch (branch) {
    case 610: return "14.0";
    case 611: return "14.1";
    case 612: return "15.0\u201315.3";
    case 613: return "15.4\u201315.6";
    case 614: return "16.0\u201316.3";
    // Branches from 615 up land here; the start-up check does not pass them on.
    default: return "";
  }
}

std::string webkit_floor_message(std::string_view macos, std::string_view safari) {
  std::string msg = fmt::format(
      "Quellbrook needs Safari 16.4 or later, which updates the web engine every Mac app uses. "
      "This Mac (macOS {}) has Safari {}.\n\nInstall the latest Safari from Software Update, then open "
      "Quellbrook again.",
      macos, safari);
  // Runs over the finished text, so quotes that came in with either argument are replaced too.
  for (char& c : msg) {
    if (c == '"') c = '\'';
  }
  return msg;
}

bool answer_wants_software_update(const std::optional<std::string>& answer) {
  // Matches part of the button's label, so "Open Software Update" must keep those words if it is
  // renamed. No answer counts as no.
  return answer && answer->find("Software Update") != std::string::npos;
}

void enforce_webkit_floor(platform::Env& env, const std::string& version, std::uint32_t branch,
                          const std::string& macos, bool selftest) {
  const std::string safari = safari_generation(branch);
  logf("fatal: WebKit {} (Safari {}) is older than this app needs (branch {}+, Safari 16.4 or later)", version,
       safari, kWebkitFloor);
  // A self-test run skips the question and its answer, but still exits with status 1.
  if (!selftest) {
    const auto answer = env.show_critical_alert("Quellbrook needs a newer Safari",
                                                webkit_floor_message(macos, safari), {"Quit", "Open Software Update"});
    if (answer_wants_software_update(answer)) env.open_software_update();
  }
  // Log lines are written unbuffered, and no thread of the app needs a clean shutdown yet.
  quick_exit_now(1);
}

void check_webkit_floor(platform::Env& env, const SystemFacts& facts, bool selftest) {
  const auto branch = webkit_branch(facts.webkit);
  if (!branch) {
    log_line("WARNING: could not read the WebKit version \u2014 continuing without the Safari 16.4 check");
    return;
  }
  // 615 itself passes; 614 is the newest branch that is stopped.
  if (*branch >= kWebkitFloor) return;
  enforce_webkit_floor(env, facts.webkit, *branch, facts.macos, selftest);
}

}  // namespace app
