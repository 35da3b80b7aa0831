/*
 * Collects the engine's events for the terminal run. A log event is formatted into a finished line
 * as it arrives and queued until a take empties the queue; the all-done milestone stores its
 * outcome in a separate field, so emitting threads and the reading run meet only at those two.
 */
#include "installer/src/headless/headless_sink.h"

#include <utility>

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
    // Built before the lock is taken, so emitting threads don't wait on each other's string work.
    Line line{log_line(*log), log->level == "warn" || log->level == "error"};
    std::lock_guard<std::mutex> g(lines_mu_);
    lines_.push_back(std::move(line));
  } else if (const auto* milestone = std::get_if<InstallMilestone>(&event); milestone && milestone->kind == "all-done") {
    std::lock_guard<std::mutex> g(done_mu_);
    all_done_ = milestone->ok;
  }
}

std::vector<std::string> HeadlessSink::take(bool problems_only) {
  std::vector<Line> kept;
  {
    std::lock_guard<std::mutex> g(lines_mu_);
    // Swapping the list out keeps the lock short; a line emitted during the filtering below lands
    // in the fresh list and waits for the next take.
    kept = std::exchange(lines_, {});
  }
  std::vector<std::string> out;
  for (auto& line : kept) {
    if (!problems_only || line.problem) out.push_back(std::move(line.text));
  }
  return out;
}

std::vector<std::string> HeadlessSink::take_lines() { return take(false); }

std::vector<std::string> HeadlessSink::take_problem_lines() { return take(true); }

std::optional<bool> HeadlessSink::all_done() const {
  std::lock_guard<std::mutex> g(done_mu_);
  return all_done_;
}

}  // namespace installer
