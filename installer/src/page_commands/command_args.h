#pragma once
// Reading a page command's arguments, with the texts the page sees when one cannot be read.
// Pure functions of the JSON object the shell hands over; any thread.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace installer {

// A command's argument object and the command's name, for the failure texts.
class CommandArgs {
 public:
  CommandArgs(std::string command, const nlohmann::json& args) : command_(std::move(command)), args_(args) {}

  // Required members: "command <cmd> missing required key <key>" when absent (null counts as
  // absent), "invalid args `<key>` for command `<cmd>`: <why>" for a wrong JSON type.
  base::Result<std::string> text(std::string_view key) const;
  base::Result<bool> flag(std::string_view key) const;
  base::Result<std::vector<std::string>> texts(std::string_view key) const;
  // An object of texts as (key, value) pairs sorted by key.
  base::Result<std::vector<std::pair<std::string, std::string>>> text_map(std::string_view key) const;
  // Absent and null are none; any text, the empty one included, is passed on.
  base::Result<std::optional<std::string>> optional_text(std::string_view key) const;

  const std::string& command() const { return command_; }

 private:
  const nlohmann::json* member(std::string_view key) const;
  base::Err missing(std::string_view key) const;
  base::Err invalid(std::string_view key, std::string_view why) const;

  std::string command_;
  const nlohmann::json& args_;
};

// "state not managed for field `<field>` on command `<cmd>`. You must call `.manage()` before
// using this command"
std::string not_managed_text(std::string_view field, std::string_view command);

}  // namespace installer
