#pragma once
// The process's file descriptors: how many it may open and how many it holds.
#include <cstdint>
#include <optional>

namespace platform {

struct DescriptorUse {
  std::uint64_t limit = 0;  // the open-file limit (soft) as it stands
  std::uint64_t open = 0;   // open now
};

// This process's; nothing when the limit or its descriptors cannot be read.
std::optional<DescriptorUse> descriptor_use();

}  // namespace platform
