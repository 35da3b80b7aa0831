#pragma once
// The engine's only way out: typed events, to the installer's page (the window emitter turns
// them into the page's JSON events with event_name and event_payload) or to the terminal (the
// headless sink). emit() is called from any task's thread, never under an engine lock, and never
// reports a failure back: an event that cannot be delivered is dropped.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "installer/src/engine/phase.h"
#include "installer/src/engine/progress.h"

namespace installer {

// A log line; `comp` is the component it is about, if any. `t` counts milliseconds from the
// engine's start.
struct LogEvent {
  std::string level;  // "info", "ok", "warn", "error"
  std::optional<std::string> comp;
  std::string text;
  std::uint64_t t = 0;
};

// A component's new phase and message.
struct PhaseEvent {
  std::string id;
  Phase phase = Phase::idle;
  std::string msg;
  std::uint64_t t = 0;
};

// The install run's milestones: "core-ready" and "all-done", with the failed components and
// whether the installed app is where the launch looks for it (so a screen offers the launch only
// when there is something to open).
struct InstallMilestone {
  std::string kind;
  bool ok = false;
  std::vector<std::string> failed;
  std::uint64_t t = 0;
  bool app_in_place = false;
};

// The first mission was taken by the runtime; its answer's members as they came (null when
// missing).
struct MissionQueued {
  nlohmann::json job_id;
  nlohmann::json status;
  nlohmann::json estimated_start;
  std::string window;
  std::uint64_t t = 0;
};

// The progress snapshot.
struct TickEvent {
  Snapshot snapshot;
};

using EngineEvent = std::variant<LogEvent, PhaseEvent, InstallMilestone, MissionQueued, TickEvent>;

// The page's form of an event: "engine:log", "engine:phase", "engine:milestone" (both milestone
// kinds) or "engine:tick", and its payload, keys in ascending order.
std::string_view event_name(const EngineEvent& event);
nlohmann::json event_payload(const EngineEvent& event);

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(const EngineEvent& event) = 0;
};

}  // namespace installer
