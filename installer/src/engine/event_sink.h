#pragma once
// The engine's only way out: events with a JSON payload, to the installer's page (the window
// emitter) or to the terminal (the headless sink). emit() is called from any task's thread,
// never under an engine lock, and never reports a failure back: an event that cannot be
// delivered is dropped.
#include <string_view>

#include <nlohmann/json.hpp>

namespace installer {

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
};

}  // namespace installer
