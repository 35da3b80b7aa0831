#pragma once
// Writing a whole buffer to a descriptor: again after EINTR and after short writes.
#include <string_view>

namespace base {

// 0 once every byte is written, else the errno of the write that failed.
int write_all(int fd, std::string_view bytes);

}  // namespace base
