#pragma once
// Header lines as (name, value) pairs, in the order they came or go.
#include <string>
#include <utility>
#include <vector>

namespace app {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

}  // namespace app
