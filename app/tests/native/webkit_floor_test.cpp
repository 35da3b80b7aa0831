#include "app/src/native/webkit_floor.h"

#include <gtest/gtest.h>

namespace app {
namespace {

TEST(WebkitBranch, LastThreeDigitsOfTheFirstPart) {
  struct Case {
    const char* version;
    std::optional<std::uint32_t> branch;
  } cases[] = {
      {"18615.1.26", 615}, {"615.1.17", 615}, {"8621", 621},       {"21620.2", 620},
      {"17614.4.6.11.6", 614}, {"605.1.15", 605}, {"612.1.15", 612}, {"12.1", {}},
      {"", {}},             {"61a.1", {}},     {".615", {}},        {"+615.1", {}},
      {" 615.1", {}},       {"99999999999999999999999615.1", 615},
  };
  for (const auto& c : cases) EXPECT_EQ(webkit_branch(c.version), c.branch) << c.version;
}

TEST(SafariGenerations, NameEachBranchBelowTheFloor) {
  struct Case {
    std::uint32_t branch;
    const char* name;
  } cases[] = {
      {0, "13 or older"},   {605, "13 or older"},  {609, "13 or older"}, {610, "14.0"}, {611, "14.1"},
      {612, "15.0\u201315.3"}, {613, "15.4\u201315.6"}, {614, "16.0\u201316.3"},
  };
  for (const auto& c : cases) EXPECT_EQ(safari_generation(c.branch), c.name) << c.branch;
}

TEST(WebkitFloorAlert, MessageNamesMacAndSafariWithoutDoubleQuotes) {
  EXPECT_EQ(webkit_floor_message("13.6", "16.0\u201316.3"),
            "Quellbrook needs Safari 16.4 or later, which updates the web engine every Mac app uses. This Mac "
            "(macOS 13.6) has Safari 16.0\u201316.3.\n\nInstall the latest Safari from Software Update, then "
            "open Quellbrook again.");
  EXPECT_EQ(webkit_floor_message("13 \"beta\"", "14.0").find('"'), std::string::npos);
  EXPECT_NE(webkit_floor_message("13 \"beta\"", "14.0").find("macOS 13 'beta'"), std::string::npos);
}

TEST(WebkitFloorAlert, OnlyTheSoftwareUpdateButtonOpensTheUpdater) {
  EXPECT_TRUE(answer_wants_software_update(std::string("Open Software Update")));
  EXPECT_FALSE(answer_wants_software_update(std::string("Quit")));
  EXPECT_FALSE(answer_wants_software_update(std::nullopt));  // no alert could be shown
}

}  // namespace
}  // namespace app
