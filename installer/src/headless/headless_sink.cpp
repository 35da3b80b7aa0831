#include "installer/src/headless/headless_sink.h"

namespace installer {
namespace {

std::string_view mark_of(const nlohmann::json& level) {
  if (!level.is_string()) return "·";
  const auto& l = level.get_ref<const std::string&>();
  if (l == "error") return "✗";
  if (l == "warn") return "!";
  if (l == "ok") return "✓";
  return "·";
}

const nlohmann::json& member(const nlohmann::json& o, const char* key) {
  static const nlohmann::json kNull;
  if (!o.is_object()) return kNull;
  const auto it = o.find(key);
  return it == o.end() ? kNull : *it;
}

}  // namespace

std::string log_line(const nlohmann::json& payload) {
  std::string line = "  ";
  line += mark_of(member(payload, "level"));
  line += ' ';
  if (const auto& comp = member(payload, "comp"); comp.is_string()) {
    line += '[';
    line += comp.get_ref<const std::string&>();
    line += "] ";
  }
  if (const auto& text = member(payload, "text"); text.is_string()) line += text.get_ref<const std::string&>();
  return line;
}

void HeadlessSink::emit(std::string_view event, const nlohmann::json& payload) {
  if (event == "engine:log") {
    std::string line = log_line(payload);
    std::lock_guard<std::mutex> g(lines_mu_);
    lines_.push_back(std::move(line));
  } else if (event == "engine:milestone") {
    const auto& kind = member(payload, "kind");
    if (!kind.is_string() || kind.get_ref<const std::string&>() != "all-done") return;
    const auto& ok = member(payload, "ok");
    const bool outcome = ok.is_boolean() && ok.get<bool>();
    std::lock_guard<std::mutex> g(done_mu_);
    all_done_ = outcome;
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
