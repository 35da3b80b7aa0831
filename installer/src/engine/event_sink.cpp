/*
 * Maps an engine event to the two halves of the page's message, its name and its JSON payload.
 * Both functions dispatch on the variant with one lambda per alternative and no catch-all, so a
 * new alternative does not compile until each handles it.
 */
#include "installer/src/engine/event_sink.h"

#include "installer/src/engine/snapshot.h"

namespace installer {
namespace {

// Pulls the call operators of all the lambdas into one overload set, so the alternative's type
// selects the lambda.
template <class... F>
struct Visit : F... {
  using F::operator()...;
};
template <class... F>
Visit(F...) -> Visit<F...>;

}  // namespace

std::string_view event_name(const EngineEvent& event) {
  // The views point at literals, so they outlive the event.
  return std::visit(Visit{[](const LogEvent&) { return std::string_view("engine:log"); },
                          [](const PhaseEvent&) { return std::string_view("engine:phase"); },
                          [](const InstallMilestone&) { return std::string_view("engine:milestone"); },
                          [](const MissionQueued&) { return std::string_view("engine:milestone"); },
                          [](const TickEvent&) { return std::string_view("engine:tick"); }},
                    event);
}

nlohmann::json event_payload(const EngineEvent& event) {
  using nlohmann::json;
  return std::visit(
      Visit{[](const LogEvent& e) {
              // An absent `comp` is sent as null, not left out; both arms are json because the
              // conditional needs one type.
              return json{{"t", e.t}, {"level", e.level}, {"comp", e.comp ? json(*e.comp) : json(nullptr)}, {"text", e.text}};
            },
            [](const PhaseEvent& e) {
              return json{{"id", e.id}, {"phase", phase_name(e.phase)}, {"msg", e.msg}, {"t", e.t}};
            },
            [](const InstallMilestone& e) {
              return json{{"kind", e.kind}, {"ok", e.ok}, {"failed", e.failed}, {"t", e.t}, {"appInPlace", e.app_in_place}};
            },
            [](const MissionQueued& e) {
              // The kind is written here because the struct has none and shares its event name
              // with InstallMilestone.
              return json{{"kind", "mission-queued"}, {"jobId", e.job_id},   {"status", e.status},
                          {"estimatedStart", e.estimated_start}, {"window", e.window}, {"t", e.t}};
            },
            [](const TickEvent& e) { return snapshot_json(e.snapshot); }},
      event);
}

}  // namespace installer
