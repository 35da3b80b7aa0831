#pragma once
// An EventSink for tests: keeps every event in order, in the page's form (name and payload).
#include <mutex>
#include <string>
#include <vector>

#include "installer/src/engine/event_sink.h"

namespace installertest {

class RecordingSink : public installer::EventSink {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
  };
  void emit(const installer::EngineEvent& event) override {
    Event e{std::string(installer::event_name(event)), installer::event_payload(event)};
    std::lock_guard<std::mutex> g(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<Event> events() const {
    std::lock_guard<std::mutex> g(mu_);
    return events_;
  }
  // The payloads of the events named `name`, compact JSON, in order.
  std::vector<std::string> dumps(std::string_view name) const {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (e.name == name) out.push_back(e.payload.dump());
    }
    return out;
  }
  // The texts of the "engine:log" lines about component `comp`, in order.
  std::vector<std::string> log_texts(std::string_view comp) const {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (e.name == "engine:log" && e.payload["comp"] == comp) out.push_back(e.payload["text"].get<std::string>());
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

}  // namespace installertest
