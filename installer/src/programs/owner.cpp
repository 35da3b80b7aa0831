#include "installer/src/programs/owner.h"

namespace installer {
namespace {

// A user or group name as the system's tools accept it ([A-Za-z0-9_][A-Za-z0-9_.-]*, at most
// 32 characters, a trailing "$" allowed for machine accounts), or a numeric id.
bool is_valid_name(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (alnum) continue;
    if (i > 0 && (c == '.' || c == '-')) continue;
    if (i > 0 && i + 1 == name.size() && c == '$') continue;
    return false;
  }
  return true;
}

}  // namespace

bool is_valid_owner(std::string_view owner) {
  const auto colon = owner.find(':');
  if (colon == std::string_view::npos) return is_valid_name(owner);
  return is_valid_name(owner.substr(0, colon)) && is_valid_name(owner.substr(colon + 1));
}

}  // namespace installer
