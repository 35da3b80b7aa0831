#pragma once
// Owners that the installer hands to `chown` (from the manifest or a task): a user and an
// optional group, each a name or a numeric id. Anything else (a leading "-", blanks, more than
// one colon) is refused, so an owner can never be read as an option or change what chown does.
#include <string_view>

namespace installer {

bool is_valid_owner(std::string_view owner);

}  // namespace installer
