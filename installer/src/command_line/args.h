#pragma once
// The two readers of the command line that the mode dispatch and the terminal installer's
// options share. Arguments are texts, the program name first; every element is looked at.
#include <string>
#include <string_view>
#include <vector>

namespace installer {

// True when some argument (the program name included) equals `flag` byte for byte.
bool has_flag(const std::vector<std::string>& args, std::string_view flag);

// The values of `flag`: the argument after each "flag" (whatever it is) and the rest of each
// "flag=value", in order.
std::vector<std::string> flag_values(const std::vector<std::string>& args, std::string_view flag);

}  // namespace installer
