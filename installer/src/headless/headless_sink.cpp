#include "installer/src/headless/headless_sink.h"

namespace installer {
namespace {

std::string_view mark_of(std::string_view level) {
  if (level == "error") return "✗";
  if (level == "warn") return "!";
  if (level == "ok") return "✓";
  return "·";
}

}  // namespace

std::string log_line(const LogEvent& log) {
  std::string line = "  ";
  line += mark_of(log.level);
  line += ' ';
  if (log.comp) line += "[" + *log.comp + "] ";
  line += log.text;
  return line;
}

void HeadlessSink::emit(const EngineEvent& event) {
  if (const auto* log = std::get_if<LogEvent>(&event)) {
    std::string line = log_line(*log);
    std::lock_guard<std::mutex> g(lines_mu_);
    lines_.push_back(std::move(line));
  } else if (const auto* milestone = std::get_if<InstallMilestone>(&event); milestone && milestone->kind == "all-done") {
    std::lock_guard<std::mutex> g(done_mu_);
    all_done_ = milestone->ok;
  }
}

std::vector<std::string> HeadlessSink::take_lines() {
  std::lock_guard<std::mutex> g(lines_mu_);
  return std::exchange(lines_, {});
}

std::optional<bool> HeadlessSink::all_done() const {
  std::lock_guard<std::mutex> g(done_mu_);
  return all_done_;
}

}  // namespace installer
