/*
 * Checks that with both display variables unset a critical alert returns no choice, even for text
 * full of quotes and shell syntax.
 */
#include "platform/system/alert.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace platform {
namespace {

TEST(CriticalAlert, WithoutADisplayNothingBlocks) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  EXPECT_FALSE(display_named());
  EXPECT_EQ(show_critical_alert("Title \"x\"", "message with \"quotes\" and $(touch /tmp/x)", {"Quit", "Open"}),
            std::nullopt);
}

}  // namespace
}  // namespace platform
