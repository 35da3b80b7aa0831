#pragma once
// The shell's check of a URL handed to a web view.
#include <string_view>

#include "base/result.h"

namespace platform::shell {

// Accepts text that starts with a scheme ("http:", "data:", ...) and holds no control character
// (a zero byte included); the error names what is wrong.
base::Status check_absolute_url(std::string_view url);

}  // namespace platform::shell
