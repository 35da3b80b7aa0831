/*
 * Gives typed access to the JSON arguments of one page command. The accessors look a key up
 * through `member`, check its JSON type without converting (the string "true" is not a flag), and
 * return a copy or an error that names the key and the command.
 */
#include "installer/src/page_commands/command_args.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json/text.h"

namespace installer {
namespace {

// The JSON reader's words for what it found.
std::string found(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.dump());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case nlohmann::json::value_t::string:
      return fmt::format("string {}", base::json::compact(v));
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    // Reached only by nlohmann's binary and discarded types, which have no JSON text form.
    default:
      return "value";
  }
}

// For a 5 where text was wanted, this gives "invalid type: integer `5`, expected a string".
std::string expected(const nlohmann::json& v, std::string_view what) {
  return fmt::format("invalid type: {}, expected {}", found(v), what);
}

}  // namespace

std::string not_managed_text(std::string_view field, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", field,
      command);
}

// Null means that the arguments are not an object, the key is absent, or its value is null. An
// explicit null therefore counts as missing for required keys and as absent in optional_text.
// Otherwise the pointer refers into `args_` and is not a copy.
const nlohmann::json* CommandArgs::member(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  if (it == args_.end() || it->is_null()) return nullptr;
  return &*it;
}

base::Err CommandArgs::missing(std::string_view key) const {
  return base::err(base::ErrCode::invalid, fmt::format("command {} missing required key {}", command_, key));
}

base::Err CommandArgs::invalid(std::string_view key, std::string_view why) const {
  return base::err(base::ErrCode::invalid, fmt::format("invalid args `{}` for command `{}`: {}", key, command_, why));
}

base::Result<std::string> CommandArgs::text(std::string_view key) const {
  const auto* v = member(key);
  if (!v) return missing(key);
  if (!v->is_string()) return invalid(key, expected(*v, "a string"));
  return v->get<std::string>();
}

base::Result<bool> CommandArgs::flag(std::string_view key) const {
  const auto* v = member(key);
  if (!v) return missing(key);
  if (!v->is_boolean()) return invalid(key, expected(*v, "a boolean"));
  return v->get<bool>();
}

// An empty array is valid and gives an empty list. The first item that is not a string fails the
// whole call; a null item does too, since items do not pass through `member`.
base::Result<std::vector<std::string>> CommandArgs::texts(std::string_view key) const {
  const auto* v = member(key);
  if (!v) return missing(key);
  if (!v->is_array()) return invalid(key, expected(*v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& item : *v) {
    if (!item.is_string()) return invalid(key, expected(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// One value that is not a string fails the whole map. The error names the argument's key and
// describes the value, but not the inner key it was found under.
base::Result<std::vector<std::pair<std::string, std::string>>> CommandArgs::text_map(std::string_view key) const {
  const auto* v = member(key);
  if (!v) return missing(key);
  if (!v->is_object()) return invalid(key, expected(*v, "a map"));
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, item] : v->items()) {
    if (!item.is_string()) return invalid(key, expected(item, "a string"));
    out.emplace_back(k, item.get<std::string>());
  }
  // Keys within an object are unique, so the pairs are ordered by key alone, whatever order the
  // object was walked in.
  std::sort(out.begin(), out.end());
  return out;
}

// Absence is a success with an empty optional, but a present value of the wrong type is still an
// error.
base::Result<std::optional<std::string>> CommandArgs::optional_text(std::string_view key) const {
  const auto* v = member(key);
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return invalid(key, expected(*v, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

}  // namespace installer
