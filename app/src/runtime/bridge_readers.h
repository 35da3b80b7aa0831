#pragma once
// The JSON readers of what the engine page sends to the bridge and the runtime routes: bodies
// from outside the app's code, read without exceptions whatever their bytes (a body that is not
// JSON, or not of the expected shape, reads as the defaults below). Pure functions, any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/src/runtime/header_pairs.h"

namespace app {

// The body as JSON, or nothing when there is no body or it is not JSON.
std::optional<nlohmann::json> parse_json_text(const std::optional<std::string>& body);
// The boolean "enabled" of an object (the hotspot switches).
std::optional<bool> read_enabled_flag(const std::optional<nlohmann::json>& value);
// The elements that are integers of 0 or more, in order; nothing without an array.
std::optional<std::vector<std::uint64_t>> collect_json_u64s(const nlohmann::json* array);
// Each element that is an array whose first two members are texts gives one pair.
HeaderPairs parse_header_pairs(const nlohmann::json& array);

// bridge/ack: {"page": text, "ids": [integers]}; the page is "page" when not given as a text.
struct BridgeAck {
  std::string page = "page";
  std::vector<std::uint64_t> ids;
};
BridgeAck read_bridge_ack(const std::optional<std::string>& body);

// bridge/<id>/head: {"status": 100-599, "headers": [[name, value], ...]}; status 500 otherwise.
struct AnswerHead {
  std::uint16_t status = 500;
  HeaderPairs headers;
};
AnswerHead read_answer_head(const std::optional<std::string>& body);

// runtime/check: the text "token" of an object, else the empty text.
std::string read_check_token(const std::optional<std::string>& body);

// The models list the key check receives: the size of its "data" array and how many of those
// are corvantis modes (both 0 when the body is not JSON or "data" is not an array).
struct ModelCount {
  std::size_t models = 0;
  std::size_t corvantis = 0;
};
ModelCount read_model_list(const std::string& body);
// The number of elements whose "id" is a text beginning "corvantis/"; nothing without an array.
std::optional<std::size_t> count_corvantis_models(const nlohmann::json* array);

}  // namespace app
