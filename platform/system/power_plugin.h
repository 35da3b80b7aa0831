#pragma once
// The logind backend of the idle-sleep hold needs GIO: it is a module of its own (plugin.h),
// loaded when the first hold is taken.
#include <memory>

#include "platform/system/power.h"

namespace platform {

struct PowerPlugin {
  std::shared_ptr<PowerBackend> (*make)();
};

}  // namespace platform

extern "C" const platform::PowerPlugin* qb_power_logind();
