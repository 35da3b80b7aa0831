/*
 * Turns JSON bodies into small plain structs without throwing on malformed input. Each body reader
 * parses first, then looks up members through pointers that are null when something is absent, and
 * overwrites a default only when the type fits. One bad member therefore leaves the others usable.
 */
#include "app/src/runtime/bridge_readers.h"


namespace app {
namespace {

std::optional<std::uint64_t> json_u64(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// The member `key` of an object, or null when the value is no object or lacks it.
const nlohmann::json* member(const std::optional<nlohmann::json>& value, const char* key) {
  // The pointer returned points into `value`, so it is valid only while the caller keeps that
  // value alive and unchanged.
  if (!value || !value->is_object()) return nullptr;
  auto it = value->find(key);
  return it == value->end() ? nullptr : &*it;
}

}  // namespace

std::optional<nlohmann::json> parse_json_text(const std::optional<std::string>& body) {
  if (!body) return std::nullopt;
  // With exceptions off, a syntax error comes back as a discarded value. The text "null" is valid
  // JSON and yields a null value, not nothing.
  auto v = nlohmann::json::parse(*body, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

std::optional<bool> read_enabled_flag(const std::optional<nlohmann::json>& value) {
  const nlohmann::json* enabled = member(value, "enabled");
  if (!enabled || !enabled->is_boolean()) return std::nullopt;
  return enabled->get<bool>();
}

// Elements that do not fit are skipped, not fatal: [3, -1, "x", 7] gives 3 and 7. An empty array
// gives an empty list, which differs from nothing.
std::optional<std::vector<std::uint64_t>> collect_json_u64s(const nlohmann::json* array) {
  if (!array || !array->is_array()) return std::nullopt;
  std::vector<std::uint64_t> out;
  for (const auto& el : *array)
    if (auto n = json_u64(el)) out.push_back(*n);
  return out;
}

HeaderPairs parse_header_pairs(const nlohmann::json& array) {
  HeaderPairs out;
  if (!array.is_array()) return out;
  for (const auto& el : array) {
    // The size test must come before el[0] and el[1], which need those elements to exist. Members
    // after the second are ignored, and repeated names stay as separate pairs in their order.
    if (!el.is_array() || el.size() < 2 || !el[0].is_string() || !el[1].is_string()) continue;
    out.emplace_back(el[0].get<std::string>(), el[1].get<std::string>());
  }
  return out;
}

BridgeAck read_bridge_ack(const std::optional<std::string>& body) {
  const auto value = parse_json_text(body);
  BridgeAck ack;
  if (const nlohmann::json* page = member(value, "page"); page && page->is_string()) ack.page = page->get<std::string>();
  if (auto ids = collect_json_u64s(member(value, "ids"))) ack.ids = std::move(*ids);
  return ack;
}

AnswerHead read_answer_head(const std::optional<std::string>& body) {
  const auto value = parse_json_text(body);
  AnswerHead head;
  if (const nlohmann::json* status = member(value, "status")) {
    // The range check also makes the narrowing to 16 bits lossless. 99, 600 or the text "200"
    // leave the status at 500.
    if (auto n = json_u64(*status); n && *n >= 100 && *n <= 599) head.status = static_cast<std::uint16_t>(*n);
  }
  if (const nlohmann::json* headers = member(value, "headers")) head.headers = parse_header_pairs(*headers);
  return head;
}

std::string read_check_token(const std::optional<std::string>& body) {
  const auto value = parse_json_text(body);
  const nlohmann::json* token = member(value, "token");
  return token && token->is_string() ? token->get<std::string>() : std::string();
}

std::optional<std::size_t> count_corvantis_models(const nlohmann::json* array) {
  if (!array || !array->is_array()) return std::nullopt;
  std::size_t n = 0;
  for (const auto& el : *array) {
    if (!el.is_object()) continue;
    auto id = el.find("id");
    // The id's type is tested before get_ref, which throws on a value that is not a string.
    if (id != el.end() && id->is_string() && id->get_ref<const std::string&>().starts_with("corvantis/")) ++n;
  }
  return n;
}

ModelCount read_model_list(const std::string& body) {
  const auto value = parse_json_text(body);
  const nlohmann::json* data = member(value, "data");
  if (!data || !data->is_array()) return {};
  // The first number counts every element whatever its shape: an array of {"id":
  // "corvantis/auto"}, {"id": "x"} and 7 gives 3 and 1.
  return {data->size(), count_corvantis_models(data).value_or(0)};
}

}  // namespace app
