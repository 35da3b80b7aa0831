#pragma once
// The terminal installer's event sink: engine log events become terminal lines, kept until the
// run's progress display takes them; the all-done milestone's outcome is kept for the run. Other
// events are ignored (the display reads its own snapshots).
//
// Thread-safe: the engine emits from any task's thread; the run takes the lines and reads the
// outcome from its own. Each field has its own mutex, held only to copy or move it.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "installer/src/engine/event_sink.h"

namespace installer {

class HeadlessSink : public EventSink {
 public:
  void emit(const EngineEvent& event) override;

  // Every line kept so far, oldest first; the sink's list is left empty.
  std::vector<std::string> take_lines();
  // Only the warnings and errors of those lines (the others are dropped with them).
  std::vector<std::string> take_problem_lines();
  // The all-done milestone's ok once it has come.
  std::optional<bool> all_done() const;

 private:
  struct Line {
    std::string text;
    bool problem = false;  // a warning or an error
  };
  std::vector<std::string> take(bool problems_only);

  std::mutex lines_mu_;
  std::vector<Line> lines_;
  mutable std::mutex done_mu_;
  std::optional<bool> all_done_;
};

// "  <mark> [<comp>] <text>" for a log event: ✗ error, ! warn, ✓ ok, · anything else; the
// component part only when there is one; the text never shortened.
std::string log_line(const LogEvent& log);

}  // namespace installer
